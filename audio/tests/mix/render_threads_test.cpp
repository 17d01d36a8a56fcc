// The playback chain with its threads: a network thread puts received
// frames into a jitter-buffered stream while the device's render thread
// mixes it, and the talk side adds, feeds and finishes a second channel in
// the meantime. Run under ThreadSanitizer by scripts/tsan.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../support/fake_playback_device.h"
#include "../support/signals.h"
#include "audio/playback_mixer.h"
#include "audio/stream_buffer.h"
#include "testing/support.h"

namespace {

using brenlo::audio_format;

constexpr int k_packets = 150;
constexpr uint32_t k_block = 960;  // 20 ms at 48 kHz

TEST(RenderThreads, NetworkPutsWhileTheRenderThreadMixes) {
  auto mixer = brenlo::create_playback_mixer({});
  test_streams::fake_playback_device device(mixer->device_sink());
  const audio_format device_format(brenlo::sample_s16, 48000, 2);

  auto speech = brenlo::create_speex_jitter_buffer(brenlo::jitter_speex, brenlo::audio_frame_format());
  speech->set_output_format(device_format);
  mixer->create_channel(speech, {});
  device.open(device_format);

  std::atomic<int> rendered{0};
  std::atomic<int> put{0};
  std::atomic<bool> done{false};
  std::atomic<long> audible{0};
  std::thread render([&] {
    // Bounded: a stream that never plays ends the loop too.
    for (int i = 0; i < k_packets * 4 && !done.load(); ++i) {
      const std::vector<int16_t> block = device.render(k_block);
      long loud = 0;
      for (int16_t v : block) loud += v > 1000 || v < -1000;
      audible += loud;
      ++rendered;
      // The device plays in step with the network, a frame or two behind
      // as with a real peer, and stops a few frames after its end.
      vexa_testing::eventually([&] {
        return done.load() || (rendered.load() < put.load() + 2 && rendered.load() < k_packets + 5);
      });
    }
  });
  std::thread network([&] {
    const std::vector<int16_t> tone = signals::sine(400, 16000, 320, 0.5);
    for (int i = 0; i < k_packets; ++i) {
      ASSERT_TRUE(vexa_testing::eventually([&] { return i < rendered.load() + 4; }));
      speech->put(static_cast<uint16_t>(i), {static_cast<uint32_t>(i) * 20, 20, signals::to_netbuf(tone)});
      ++put;
    }
    put += 10;  // no more frames: the device may play on
  });

  // The talk side meanwhile plays and ends a tone of its own.
  auto ring = brenlo::create_audio_buffer(audio_format(brenlo::sample_s16, 16000, 1));
  ring->set_output_format(device_format);
  auto ring_channel = mixer->create_channel(ring, {});
  for (int i = 0; i < 20; ++i) ring->write(signals::to_netbuf(signals::sine(1000, 16000, 320, 0.2)));
  ring_channel->finish();

  network.join();
  ASSERT_TRUE(vexa_testing::eventually([&] { return rendered.load() >= k_packets + 4; }));
  done = true;
  render.join();
  device.close();
  mixer->close();
  // Most of what was put was heard: 150 frames of 960 stereo samples.
  EXPECT_GT(audible.load(), k_packets * k_block * 2 / 2);
}

}  // namespace
