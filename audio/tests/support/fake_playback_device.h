#pragma once

// A playback device as the platform's behaves towards its sink: its
// executor runs each task at once under the device's lock, and render
// calls come under the same lock, from whichever thread the test renders
// on. Told to hold tasks, its executor keeps them instead, as a device
// does with work that reached it while it went.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device.h"

namespace test_streams {

class fake_playback_device {
public:
  explicit fake_playback_device(const vexa::refc_obj<brenlo::i_audio_playback_sink>& sink) : sink_(sink) {}
  ~fake_playback_device() {
    for (const vexa::runnable& task : held_) task.del(task.arg);
  }
  fake_playback_device(const fake_playback_device&) = delete;
  fake_playback_device& operator=(const fake_playback_device&) = delete;

  void open(const brenlo::audio_format& format) {
    format_ = format;
    sink_->device_opened("fake", brenlo::shared_audio_format::make(format), executor());
  }
  void close() { sink_->device_closed(nullptr); }

  // One block of frames as the device's buffer holds it after the sink
  // rendered into it (filled with 0x5555 before).
  std::vector<int16_t> render(uint32_t frames, uint32_t* result = nullptr) {
    std::vector<int16_t> block(frames * format_.channels, 0x5555);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint32_t mixed = sink_->render(block.data(), frames);
    if (result) *result = mixed;
    return block;
  }

  void progress(uint32_t frames) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    sink_->device_progress(frames);
  }

  vexa::executor executor() { return {&run_locked, this}; }
  void hold_tasks() { holds_ = true; }
  size_t held() const { return held_.size(); }

private:
  static void run_locked(void* context, void (*run)(void*), void (*del)(void*), void* argument) {
    auto* device = static_cast<fake_playback_device*>(context);
    const std::lock_guard<std::recursive_mutex> lock(device->mutex_);
    if (device->holds_) {
      device->held_.push_back({run, del, argument});
      return;
    }
    try {
      run(argument);
    } catch (...) {
    }
    try {
      del(argument);
    } catch (...) {
    }
  }

  vexa::refc_obj<brenlo::i_audio_playback_sink> sink_;
  brenlo::audio_format format_;
  std::recursive_mutex mutex_;
  bool holds_ = false;
  std::vector<vexa::runnable> held_;
};

}  // namespace test_streams
