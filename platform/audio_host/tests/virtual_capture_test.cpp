// What a virtual microphone hears: its tone throughout, or only in bursts
// at the start of each period, which a listener at the other end of a call
// times.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio_host/virtual_host.h"

namespace {

using audio_host::stream_format;

// The samples of blocks blocks of 160 frames that one capture unit on the
// device takes, 16-bit mono.
std::vector<int16_t> captured(const audio_host::virtual_device& mic, int blocks) {
  audio_host::virtual_host host;
  host.add_device(mic);
  std::unique_ptr<audio_host::capture_unit> unit;
  EXPECT_EQ(host.new_capture_unit(unit), audio_host::ok);
  EXPECT_EQ(unit->set_device(mic.id), audio_host::ok);
  stream_format format;
  format.rate = mic.rate;
  EXPECT_EQ(unit->set_client_format(format), audio_host::ok);
  std::vector<int16_t> heard;
  audio_host::capture_unit* taking = unit.get();
  EXPECT_EQ(unit->set_input_callback([&heard, taking](uint32_t frames) {
              std::vector<int16_t> block(frames);
              audio_host::buffer_list list{{1, uint32_t(frames * 2), block.data()}};
              const audio_host::status taken = taking->render(frames, list);
              heard.insert(heard.end(), block.begin(), block.end());
              return taken;
            }),
            audio_host::ok);
  EXPECT_EQ(unit->initialize(), audio_host::ok);
  EXPECT_EQ(unit->start(), audio_host::ok);
  for (int i = 0; i < blocks; ++i) EXPECT_EQ(host.run_capture(mic.id, 160), 1);
  unit->stop();
  return heard;
}

bool sounds(const std::vector<int16_t>& samples, size_t from, size_t to) {
  int peak = 0;
  for (size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
  return peak > 8000;
}

bool quiet(const std::vector<int16_t>& samples, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (samples[i] != 0) return false;
  }
  return true;
}

TEST(VirtualCapture, AToneSoundsThroughoutOrInBurstsAtTheStartOfEachPeriod) {
  struct Case {
    const char* name;
    double rate;
    double burst_ms;
    double every_ms;
    // Frames of each period: sounding, then quiet up to the period's end.
    size_t burst_frames;
    size_t period_frames;
  };
  const Case cases[] = {
      {"a steady tone", 16000, 0, 0, 1600, 1600},
      {"20 ms of every 100 ms", 16000, 20, 100, 320, 1600},
      {"20 ms of every 100 ms at 8 kHz", 8000, 20, 100, 160, 800},
      {"a burst as long as its period", 16000, 50, 50, 800, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_host::virtual_device mic;
    mic.id = "mic";
    mic.rate = c.rate;
    mic.tone_hz = 1000;
    mic.burst_ms = c.burst_ms;
    mic.every_ms = c.every_ms;
    // Three periods, in blocks that do not end where bursts do.
    const std::vector<int16_t> heard = captured(mic, int(3 * c.period_frames / 160) + 1);
    ASSERT_GE(heard.size(), 3 * c.period_frames);
    for (size_t period = 0; period < 3; ++period) {
      SCOPED_TRACE(period);
      const size_t start = period * c.period_frames;
      EXPECT_TRUE(sounds(heard, start, start + 16)) << "the burst starts with its period";
      EXPECT_TRUE(sounds(heard, start + c.burst_frames - 16, start + c.burst_frames)) << "and lasts";
      EXPECT_TRUE(quiet(heard, start + c.burst_frames, start + c.period_frames)) << "silence after it";
    }
  }
}

}  // namespace
