#pragma once

#include <mutex>
#include <vector>

#include "base/core/signals.h"
#include "pelnor/video_frame.h"

namespace pelnor_testing {

// Keeps every frame a capture device's frame signal delivers, from
// whichever thread delivers it.
class frame_collector : public vexa::slotable_class {
public:
  void onFrame(const Pelnor::VideoFrameRef& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(f);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<Pelnor::VideoFrameRef> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

private:
  std::mutex mutex_;
  std::vector<Pelnor::VideoFrameRef> frames_;
};

}  // namespace pelnor_testing
