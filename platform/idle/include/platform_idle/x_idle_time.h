#pragma once

#include <string>

struct _XDisplay;

namespace platform_idle {

// How long the user has left the X display alone (no key, button or pointer
// input), from the XScreenSaver extension, on a connection of its own. One
// thread at a time.
class x_idle_time {
public:
  // Opens the display named (empty: $DISPLAY). Throws vexa::exception when
  // there is no display or it lacks the extension.
  explicit x_idle_time(const std::string& display_name = std::string());
  ~x_idle_time();
  x_idle_time(const x_idle_time&) = delete;
  x_idle_time& operator=(const x_idle_time&) = delete;

  // Milliseconds since the last input. Throws vexa::exception when the
  // server does not answer the query.
  long long idle_ms();

private:
  _XDisplay* display_ = nullptr;
};

}  // namespace platform_idle
