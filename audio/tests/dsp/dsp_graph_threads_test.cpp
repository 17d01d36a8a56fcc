// The DSP graph as its owner drives it: the capture device's thread and the
// playback render thread each post their audio to one serial executor,
// which also pulls the processed frames. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/signals.h"
#include "audio/dsp_graph.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"
#include "base/threads/thread.h"
#include "base/threads/thread_pool.h"

namespace {

TEST(DspGraphThreads, CaptureAndPlaybackThreadsPostToOneSerialExecutor) {
  vexa::thread_pool pool(4, 1000, 0);
  vexa::queued_executor serial(pool.as_executor());
  auto graph = brenlo::create_speex_dsp();
  brenlo::audio_dsp_options options;
  options.echo_cancelation = true;
  options.echo_ducking = true;
  options.auto_gain = true;
  graph->set_options(options);

  constexpr int k_frames = 200;
  std::mutex mutex;
  std::condition_variable changed;
  int tasks_done = 0;
  int frames_out = 0;
  const auto post = [&](auto work) {
    serial.execute(vexa::runnable_of([&, work]() mutable {
      work();
      std::lock_guard<std::mutex> lock(mutex);
      ++tasks_done;
      changed.notify_all();
    }));
  };

  const std::vector<int16_t> tone = signals::sine(440, 16000, 320, 0.3);
  // The two devices keep time with each other, as real ones do, while their
  // posts still race within each period: left to the scheduler, one thread
  // may post all its frames before the other starts, and a graph that sees
  // captures without playback for that long rightly drops them all.
  std::barrier period(2);
  std::thread capture([&] {
    for (int i = 0; i < k_frames; ++i) {
      period.arrive_and_wait();
      const netbuf frame = signals::to_netbuf(tone);
      post([&, frame] {
        graph->put_capture(frame);
        brenlo::audio_dsp_packet packet;
        packet.format = brenlo::shared_audio_format::make();
        while (graph->get_frame(packet)) ++frames_out;
      });
    }
  });
  std::thread playback([&] {
    for (int i = 0; i < k_frames; ++i) {
      period.arrive_and_wait();
      const netbuf frame = signals::to_netbuf(tone);
      post([&, frame] { graph->put_playback(frame); });
    }
  });
  capture.join();
  playback.join();

  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return tasks_done == 2 * k_frames; }));
  // Whatever order the two threads' posts took, the graph handed frames out
  // (all but those a skew reset dropped).
  EXPECT_GT(frames_out, 0);
  EXPECT_LE(frames_out, k_frames);
}

}  // namespace
