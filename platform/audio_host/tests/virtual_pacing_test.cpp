// The real-time pace of the virtual host: whatever sample format a playback
// unit plays in, its output file holds what it played as signed 16-bit
// mono, as the programs' tests read it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio_host/virtual_host.h"
#include "testing/support.h"

namespace {

using audio_host::stream_format;

TEST(VirtualPacing, AnOutputFileHoldsSixteenBitMonoWhateverTheUnitPlays) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t bits;
    uint32_t channels;
  };
  const Case cases[] = {
      {"16-bit mono", stream_format::flag_signed | stream_format::flag_packed, 16, 1},
      {"16-bit stereo", stream_format::flag_signed | stream_format::flag_packed, 16, 2},
      {"float mono", stream_format::flag_float | stream_format::flag_packed, 32, 1},
      {"float stereo", stream_format::flag_float | stream_format::flag_packed, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::temp_folder folder;
    const std::string output = folder.file("speaker.raw");
    auto host = std::make_unique<audio_host::virtual_host>();
    audio_host::virtual_device speaker;
    speaker.id = "speaker";
    speaker.dir = audio_host::direction::playback;
    host->add_device(speaker);

    std::unique_ptr<audio_host::playback_unit> unit;
    ASSERT_EQ(host->new_playback_unit(unit), audio_host::ok);
    ASSERT_EQ(unit->set_device("speaker"), audio_host::ok);
    stream_format format;
    format.flags = c.flags;
    format.bits = c.bits;
    format.channels = c.channels;
    ASSERT_EQ(unit->set_client_format(format), audio_host::ok);
    // Every frame is sample n of the sequence 0, 1000, 2000, ... on the
    // first channel and its negative on the second.
    uint64_t played = 0;
    ASSERT_EQ(unit->set_render_callback([&played, c](uint32_t frames, audio_host::buffer_list& list) {
                for (uint32_t i = 0; i < frames; ++i, ++played) {
                  const int value = static_cast<int>(played % 30) * 1000;
                  for (uint32_t channel = 0; channel < c.channels; ++channel) {
                    const int sample = channel == 0 ? value : -value;
                    const size_t at = size_t{i} * c.channels + channel;
                    if (c.bits == 32) {
                      static_cast<float*>(list[0].data)[at] = static_cast<float>(sample) / 32767.0f;
                    } else {
                      static_cast<int16_t*>(list[0].data)[at] = static_cast<int16_t>(sample);
                    }
                  }
                }
                return audio_host::ok;
              }),
              audio_host::ok);
    ASSERT_EQ(unit->initialize(), audio_host::ok);
    ASSERT_EQ(unit->start(), audio_host::ok);
    host->pace_in_real_time({{"speaker", output}});

    // A few blocks of 320 frames, two bytes each.
    ASSERT_TRUE(vexa_testing::eventually([&] { return vexa_testing::read_file(output).size() >= 4 * 640; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(20)));
    unit->stop();
    host.reset();
    const std::string bytes = vexa_testing::read_file(output);
    ASSERT_EQ(bytes.size() % 640, 0u) << "whole blocks of 16-bit mono";
    for (size_t n = 0; n < bytes.size() / 2; ++n) {
      int16_t sample = 0;
      std::memcpy(&sample, bytes.data() + 2 * n, sizeof sample);
      ASSERT_EQ(sample, static_cast<int>(n % 30) * 1000) << "sample " << n;
    }
  }
}

}  // namespace
