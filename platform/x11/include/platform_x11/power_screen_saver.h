#pragma once

#include <memory>

#include "platform_x11/display.h"

// The X screen saver as a power control. Suspending it (MIT-SCREEN-SAVER)
// keeps the server from blanking or starting the saver for as long as the
// suspension is held; suspensions count per connection and end when the
// connection closes, so this object keeps a connection of its own.

namespace platform_x11 {

class screen_saver_control {
public:
  // Opens $DISPLAY. Throws vexa::exception when no display opens.
  screen_saver_control();
  ~screen_saver_control();
  screen_saver_control(const screen_saver_control&) = delete;
  screen_saver_control& operator=(const screen_saver_control&) = delete;

  // One more suspension, or one fewer. Each answers 0, or the X error code
  // the server gave (BadRequest without the extension, BadImplementation
  // on a lost connection).
  int suspend();
  int resume();
  // Counts as user input now: the idle time starts again and a running
  // saver stops (XForceScreenSaver with ScreenSaverReset). 0 or an error
  // code as above.
  int reset();

private:
  int call_suspend(bool on);

  std::unique_ptr<display> display_;
  bool has_extension_ = false;
};

}  // namespace platform_x11
