#include "own_display.h"

#include <mutex>

namespace keys::detail {

bool with_own_display(const std::function<void(Display*)>& use) {
  static std::mutex mutex;
  static Display* display = nullptr;
  static bool tried = false;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!tried) {
    tried = true;
    display = XOpenDisplay(nullptr);
  }
  if (!display) return false;
  use(display);
  return true;
}

}  // namespace keys::detail
