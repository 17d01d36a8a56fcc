/*
 * Tests the two parsers that set up virtual devices: one for the JSON configuration and one for
 * the WAV bytes of a recording. Inputs to be refused stand in tables with a reason, and the parser
 * has to throw std::invalid_argument with that reason somewhere in its message. Only this part is
 * compared, so a message may say more around it. The WAV inputs are built in memory, with a data
 * size that can differ from the bytes that follow.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "audio_host/virtual_host.h"

namespace {

using audio_host::parse_virtual_config;

TEST(VirtualConfig, ReadsDevicesAndRefusesWhatItCannotUse) {
  // The first device leaves out its rate and channels and the second its name and bursts, so one
  // text covers both given and missing fields.
  const auto config = parse_virtual_config(
      R"({"devices": [{"id": "mic", "name": "Mic", "direction": "capture", "default": 1, "tone_hz": 440,)"
      R"( "burst_ms": 20, "every_ms": 500, "times": "/tmp/mic.times"},)"
      R"( {"id": "spk", "direction": "playback", "default": 1, "output": "/tmp/out.raw", "rate": 48000,)"
      R"( "channels": 2, "times": "/tmp/spk.times"}], "voice": 0})");
  ASSERT_EQ(config.devices.size(), 2u);
  EXPECT_EQ(config.devices[0].name, "Mic");
  EXPECT_EQ(config.devices[0].tone_hz, 440);
  EXPECT_EQ(config.devices[0].burst_ms, 20);
  EXPECT_EQ(config.devices[0].every_ms, 500);
  EXPECT_EQ(config.devices[1].every_ms, 0) << "a steady tone without a period";
  EXPECT_EQ(config.devices[1].name, "spk") << "the id stands in for a missing name";
  EXPECT_EQ(config.devices[1].rate, 48000);
  EXPECT_EQ(config.devices[1].channels, 2u);
  EXPECT_EQ(config.default_capture, "mic");
  EXPECT_EQ(config.default_playback, "spk");
  EXPECT_FALSE(config.voice);
  EXPECT_TRUE(parse_virtual_config(R"({"devices": []})").voice) << "the voice device is offered by default";
  EXPECT_EQ(config.files.outputs.at("spk"), "/tmp/out.raw");
  EXPECT_EQ(config.files.capture_times.at("mic"), "/tmp/mic.times");
  EXPECT_EQ(config.files.playback_times.at("spk"), "/tmp/spk.times");
  EXPECT_EQ(config.files.capture_times.count("spk"), 0u) << "each direction's times apart";

  struct Case {
    const char* text;
    const char* reason;
  };
  const Case refused[] = {
      {"not json", "not JSON"},
      {"[]", "no \"devices\" list"},
      {R"({"devices": {}})", "no \"devices\" list"},
      {R"({"devices": [1]})", "a device that is not an object"},
      {R"({"devices": [], "voice": 2})", "\"voice\" is not a number from 0 to 1"},
      {R"({"devices": [{"direction": "capture"}]})", "a device without a text \"id\""},
      {R"({"devices": [{"id": "", "direction": "capture"}]})", "a device with an empty id"},
      {R"({"devices": [{"id": "x", "direction": "sideways"}]})", "direction \"sideways\""},
      {R"({"devices": [{"id": "x", "direction": "capture", "rate": 0}]})", "\"rate\" is not a number"},
      {R"({"devices": [{"id": "x", "direction": "capture", "channels": "2"}]})", "\"channels\" is not a number"},
      {R"({"devices": [{"id": "x", "direction": "capture", "output": "f"}]})", "an output for a capture device"},
      {R"({"devices": [{"id": "x", "direction": "playback", "wav": "f"}]})", "a WAV file for a playback device"},
      {R"({"devices": [{"id": "x", "direction": "playback", "every_ms": 500}]})", "bursts for a playback device"},
      {R"({"devices": [{"id": "x", "direction": "capture", "burst_ms": 20}]})", "a burst longer than its period"},
      {R"({"devices": [{"id": "x", "direction": "capture", "burst_ms": 30, "every_ms": 20}]})",
       "a burst longer than its period"},
      {R"({"devices": [{"id": "x", "direction": "capture", "every_ms": -1}]})", "\"every_ms\" is not a number"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      parse_virtual_config(c.text);
      // Reached only if the parser returns. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Puts a LIST chunk before fmt. Its three bytes are followed by a zero byte, since RIFF chunks
// start at even offsets, and a reader that skips just three would miss fmt. data_size is written
// as given, whatever the length of data.
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                uint32_t data_size) {
  // RIFF numbers are little-endian: 16000 is 0x3e80 and is written as 80 3e 00 00.
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + uint32_t(data.size())) + "WAVE" + "LIST" + u32(3) + "abc" + std::string(1, '\0') + "fmt " +
         u32(16) + u16(format) + u16(channels) + u32(rate) + u32(rate * channels * 2) + u16(channels * 2) + u16(bits) +
         "data" + u32(data_size) + data;
}

TEST(VirtualConfig, ReadsThe16BitWavFilesOfTheMicrophone) {
  // Eight bytes make two frames in stereo or four samples in mono, so the same data serves both.
  const std::string two_frames{char(0x00), char(0x40), char(0x00), char(0xc0), char(0xff), char(0x7f), char(0x01),
                               char(0x80)};
  // A null reason means the bytes must be read and give samples; with a reason, samples is not
  // looked at.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> samples;
    const char* reason;
  };
  // The stereo case averages neighbouring samples of the mono case: 0.5 and -0.5 give 0. The last
  // case keeps 40 bytes: 12 of the RIFF header, 12 of LIST, 8 of the fmt header and so only 8 of
  // the 16 in its body.
  const Case cases[] = {
      {"mono after an odd chunk with its pad byte", wav(1, 1, 16000, 16, two_frames, 8), {0.5f, -0.5f, 32767 / 32768.0f, -32767 / 32768.0f}, nullptr},
      {"stereo mixed to mono", wav(1, 2, 8000, 16, two_frames, 8), {0.0f, 0.0f}, nullptr},
      {"a data size past the end reads what is there", wav(1, 1, 16000, 16, two_frames, 0xffffffff),
       {0.5f, -0.5f, 32767 / 32768.0f, -32767 / 32768.0f}, nullptr},
      {"8-bit", wav(1, 1, 16000, 8, two_frames, 8), {}, "not 16-bit PCM"},
      {"float", wav(3, 1, 16000, 16, two_frames, 8), {}, "not 16-bit PCM"},
      {"three channels", wav(1, 3, 16000, 16, two_frames, 8), {}, "out of range"},
      {"no samples", wav(1, 1, 16000, 16, "", 0), {}, "no samples"},
      {"not RIFF", "RIFX....WAVE", {}, "not a WAV file"},
      {"cut inside fmt", wav(1, 1, 16000, 16, "", 0).substr(0, 40), {}, "a short fmt chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t rate = 0;
    try {
      const auto samples = audio_host::read_wav_pcm16(c.bytes, rate);
      // A case with a reason fails here, as the reader should have thrown.
      EXPECT_EQ(c.reason, nullptr);
      // Compared exactly, which works because a 16-bit value divided by 32768 has an exact float.
      EXPECT_EQ(samples, c.samples);
    } catch (const std::invalid_argument& e) {
      // Has to end the test and not just record a failure, because the next line searches for the
      // reason and must not get a null pointer.
      ASSERT_NE(c.reason, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
