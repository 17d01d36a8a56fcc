// The real-time pace of the virtual host: whatever sample format a playback
// unit plays in, its output file holds what it played as signed 16-bit
// mono, as the programs' tests read it; the block times it writes beside
// place each sample a device took or played on the steady clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio_host/virtual_host.h"
#include "testing/support.h"

namespace {

using audio_host::stream_format;

// Each case plays a known sequence through one format and reads the file back; the expected
// samples are the same in all four, so a wrong conversion or channel mix shows as a wrong number.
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
    // Held by pointer so that the test can end the host before it reads the finished file.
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
    // The counter is captured by reference and runs on across callbacks. As 320 is no multiple of
    // 30, blocks differ: the second starts at 320 % 30 = 20, value 20000, so a lost or repeated
    // block is noticed.
    ASSERT_EQ(unit->set_render_callback([&played, c](uint32_t frames, audio_host::buffer_list& list) {
                for (uint32_t i = 0; i < frames; ++i, ++played) {
                  // The values run from 0 to 29000, so they and their negatives fit in 16 bits.
                  const int value = static_cast<int>(played % 30) * 1000;
                  for (uint32_t channel = 0; channel < c.channels; ++channel) {
                    // With opposite channels, an average of the two would be 0 throughout; the
                    // check below therefore passes only if the file holds the first channel.
                    const int sample = channel == 0 ? value : -value;
                    // Samples are interleaved: in stereo, frame 5 of the second channel is at 5 *
                    // 2 + 1 = 11.
                    const size_t at = size_t{i} * c.channels + channel;
                    if (c.bits == 32) {
                      // Full scale is 32767 here, so 1000 is played as about 0.0305 and has to
                      // come back as exactly 1000.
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
    audio_host::virtual_host::pacing_files files;
    files.outputs["speaker"] = output;
    host->pace_in_real_time(files);

    // A few blocks of 320 frames, two bytes each.
    ASSERT_TRUE(vexa_testing::eventually([&] { return vexa_testing::read_file(output).size() >= 4 * 640; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(20)));
    unit->stop();
    host.reset();
    const std::string bytes = vexa_testing::read_file(output);
    // The size alone does not prove mono, since stereo blocks of 1280 bytes would divide by 640
    // too; the samples below settle that.
    ASSERT_EQ(bytes.size() % 640, 0u) << "whole blocks of 16-bit mono";
    for (size_t n = 0; n < bytes.size() / 2; ++n) {
      int16_t sample = 0;
      // Copied out because the bytes of a string need not be aligned for an int16_t.
      std::memcpy(&sample, bytes.data() + 2 * n, sizeof sample);
      ASSERT_EQ(sample, static_cast<int>(n % 30) * 1000) << "sample " << n;
    }
  }
}

// One line of a times file: the number of a block's first frame, then its steady clock time in
// nanoseconds.
struct block_time {
  uint64_t frame;
  int64_t ns;
};

// Reads pairs until one does not parse, so an empty file gives an empty vector. The test also
// calls this while the host is still writing.
std::vector<block_time> block_times(const std::string& path) {
  std::istringstream lines(vexa_testing::read_file(path));
  std::vector<block_time> times;
  for (block_time t{}; lines >> t.frame >> t.ns;) times.push_back(t);
  return times;
}

// A capture unit and a playback unit with different block sizes run side by side, so the frame
// numbers show that each device counts in its own blocks.
TEST(VirtualPacing, EachBlockADeviceTookOrPlayedHasItsFirstFrameAndTimeBesideIt) {
  const vexa_testing::temp_folder folder;
  auto host = std::make_unique<audio_host::virtual_host>();
  audio_host::virtual_device mic;
  mic.id = "mic";
  mic.tone_hz = 1000;
  host->add_device(mic);
  audio_host::virtual_device speaker;
  speaker.id = "speaker";
  speaker.dir = audio_host::direction::playback;
  host->add_device(speaker);
  // An idle device, which takes no time stamps.
  audio_host::virtual_device other = speaker;
  // A copy of the speaker under another id. It gets a times file below, but no unit is set to it.
  other.id = "other";
  host->add_device(other);

  std::unique_ptr<audio_host::capture_unit> capture;
  std::unique_ptr<audio_host::playback_unit> playback;
  ASSERT_EQ(host->new_capture_unit(capture), audio_host::ok);
  ASSERT_EQ(host->new_playback_unit(playback), audio_host::ok);
  ASSERT_EQ(capture->set_device("mic"), audio_host::ok);
  ASSERT_EQ(playback->set_device("speaker"), audio_host::ok);
  ASSERT_EQ(capture->set_client_format(stream_format{}), audio_host::ok);
  ASSERT_EQ(playback->set_client_format(stream_format{}), audio_host::ok);
  // The capture takes blocks of its own size, the playback 320 frames.
  ASSERT_EQ(capture->set_block_frames(160), audio_host::ok);
  // The callback is kept by the unit it calls, so it holds a plain pointer, good for as long as
  // capture lives.
  audio_host::capture_unit* taking = capture.get();
  // The callback is told only how many frames are due and fetches them itself with render, two
  // bytes a frame into a buffer that lasts for this call.
  ASSERT_EQ(capture->set_input_callback([taking](uint32_t frames) {
              std::vector<int16_t> block(frames);
              audio_host::buffer_list list{{1, uint32_t(frames * 2), block.data()}};
              return taking->render(frames, list);
            }),
            audio_host::ok);
  // The samples do not matter here, only when blocks are played, so the buffer is left as it came.
  ASSERT_EQ(playback->set_render_callback([](uint32_t, audio_host::buffer_list&) { return audio_host::ok; }),
            audio_host::ok);
  for (audio_host::unit* unit : {static_cast<audio_host::unit*>(capture.get()), static_cast<audio_host::unit*>(playback.get())}) {
    ASSERT_EQ(unit->initialize(), audio_host::ok);
    ASSERT_EQ(unit->start(), audio_host::ok);
  }
  // Taken before the pace starts: no block can be stamped earlier.
  const int64_t before = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
  audio_host::virtual_host::pacing_files files;
  files.outputs["speaker"] = folder.file("speaker.raw");
  files.capture_times["mic"] = folder.file("mic.times");
  files.playback_times = {{"speaker", folder.file("speaker.times")}, {"other", folder.file("other.times")}};
  host->pace_in_real_time(files);
  // Five lines are 800 frames of the microphone and 1600 of the speaker.
  ASSERT_TRUE(vexa_testing::eventually(
      [&] { return block_times(folder.file("mic.times")).size() >= 5 && block_times(folder.file("speaker.times")).size() >= 5; },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  capture->stop();
  playback->stop();
  host.reset();
  // Taken once the host is gone, as the upper bound for every stamp.
  const int64_t after = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();

  // The lines must start at frames 0, 160, 320 for the microphone and 0, 320, 640 for the speaker.
  for (const auto& [device, block] : {std::pair<std::string, uint64_t>{"mic", 160}, {"speaker", 320}}) {
    SCOPED_TRACE(device);
    const std::vector<block_time> times = block_times(folder.file(device + ".times"));
    for (size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(times[i].frame, block * i) << "one block after another from the device's first frame";
      // The first stamp is held against the time before the start, each later one must be at least
      // 1 ns past its predecessor.
      EXPECT_GE(times[i].ns, i == 0 ? before : times[i - 1].ns + 1);
      EXPECT_LE(times[i].ns, after);
    }
  }
  // Ties the two files together: five lines in the times file mean 5 * 640 = 3200 bytes of
  // samples.
  EXPECT_EQ(vexa_testing::read_file(folder.file("speaker.raw")).size(),
            block_times(folder.file("speaker.times")).size() * 640) << "a line for each block written";
  EXPECT_EQ(vexa_testing::read_file(folder.file("other.times")), "") << "a device that played nothing";
}

}  // namespace
