#include "audio/format.h"

#include <gtest/gtest.h>

namespace {

using brenlo::audio_format;
using brenlo::audio_frame_format;

TEST(AudioFormat, TextBitsAndBytesOfEachSampleType) {
  struct Case {
    audio_format format;
    const char* text;
    uint32_t bytes;
  };
  const Case cases[] = {
      {{brenlo::sample_u8, 8000, 1}, "8000/8/1", 1},
      {{brenlo::sample_s8, 8000, 1}, "8000/8/1", 1},
      {{brenlo::sample_s16, 16000, 1}, "16000/16/1", 2},
      {{brenlo::sample_s32, 44100, 2}, "44100/32/2", 4},
      {{brenlo::sample_float, 48000, 2}, "48000/32/2", 4},
      // No table entry: no bits, and no read past the table.
      {{5, 48000, 2}, "48000/0/2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.format.to_string(), c.text);
    EXPECT_EQ(c.format.bytes_per_sample(), c.bytes);
    EXPECT_EQ(c.format.bits_per_sample(), c.bytes * 8);
  }
}

TEST(AudioFormat, EqualityTakesTheThreeFieldsOnly) {
  const audio_format mono(brenlo::sample_s16, 16000, 1);
  EXPECT_NE(mono, audio_format(brenlo::sample_s16, 16000, 2));
  EXPECT_NE(mono, audio_format(brenlo::sample_s16, 8000, 1));
  EXPECT_NE(mono, audio_format(brenlo::sample_float, 16000, 1));
  // The frame length takes no part.
  EXPECT_EQ(audio_frame_format(), mono);
  EXPECT_EQ(audio_frame_format(mono, 7), audio_frame_format());
}

TEST(AudioFormat, ValidRefusesUnknownTypesAndZeroRateOrChannels) {
  EXPECT_TRUE(audio_format(brenlo::sample_float, 1, 1).valid());
  EXPECT_FALSE(audio_format(5, 16000, 1).valid());
  EXPECT_FALSE(audio_format(brenlo::sample_s16, 0, 1).valid());
  EXPECT_FALSE(audio_format(brenlo::sample_s16, 16000, 0).valid());
}

TEST(AudioFrameFormat, DurationAndByteSize) {
  struct Case {
    const char* name;
    audio_frame_format format;
    uint32_t duration_ms;
    uint32_t byte_size;
  };
  audio_frame_format stereo_float;
  stereo_float.set_format(audio_format(brenlo::sample_float, 48000, 2));
  const Case cases[] = {
      {"default: 20 ms of s16 16 kHz mono", audio_frame_format(), 20, 640},
      {"placeholder with length 2", audio_frame_format(2), 2, 4},
      {"set_format keeps the length", stereo_float, 6, 8 * 320},
      {"44.1 kHz truncates", audio_frame_format(audio_format(brenlo::sample_s16, 44100, 1), 320), 7, 640},
      {"rate 0 has no duration", audio_frame_format(audio_format(brenlo::sample_s16, 0, 1), 320), 0, 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.format.duration_ms(), c.duration_ms);
    EXPECT_EQ(c.format.byte_size(), c.byte_size);
  }
  EXPECT_EQ(audio_frame_format(2), brenlo::placeholder_format());
  EXPECT_EQ(stereo_float.frame_length, 320u);
}

}  // namespace
