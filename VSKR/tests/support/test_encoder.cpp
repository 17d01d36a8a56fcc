#include "test_encoder.h"

#include <chrono>

#include "base/core/exception.h"

namespace vskr_testing {

vexa::refc_obj<vskr::desktop_driver> test_encoder::create_desktop_driver() {
  if (!driver_failure.empty()) throw vexa::exception(driver_failure);
  return desktop_;
}

vexa::refc_obj<vskr::whiteboard_driver> test_encoder::create_whiteboard(int index) {
  if (no_whiteboards) return {};
  return vexa::refc_obj<vskr::whiteboard_driver>(new quiet_whiteboard(uint8_t(index)));
}

void recording_encoder_transport::note(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    notices_.push_back(text);
  }
  changed_.notify_all();
}

bool recording_encoder_transport::wait_for(const std::string& text) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const std::string& n : notices_) {
      if (n == text) return true;
    }
    return false;
  });
}

std::vector<std::string> recording_encoder_transport::notices() {
  std::lock_guard lock(mutex_);
  return notices_;
}

}  // namespace vskr_testing
