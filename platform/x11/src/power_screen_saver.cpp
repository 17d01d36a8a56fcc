#include "platform_x11/power_screen_saver.h"

#include <X11/Xproto.h>
#include <X11/extensions/scrnsaver.h>

namespace platform_x11 {

screen_saver_control::screen_saver_control() : display_(std::make_unique<display>()) {
  int event_base = 0;
  int error_base = 0;
  has_extension_ = XScreenSaverQueryExtension(display_->get(), &event_base, &error_base) != 0;
}

screen_saver_control::~screen_saver_control() = default;

int screen_saver_control::call_suspend(bool on) {
  if (!has_extension_) return BadRequest;
  if (display_->lost()) return BadImplementation;
  error_trap trap(display_->get());
  XScreenSaverSuspend(display_->get(), on ? True : False);
  return trap.sync();
}

int screen_saver_control::suspend() { return call_suspend(true); }

int screen_saver_control::resume() { return call_suspend(false); }

int screen_saver_control::reset() {
  if (display_->lost()) return BadImplementation;
  error_trap trap(display_->get());
  XForceScreenSaver(display_->get(), ScreenSaverReset);
  return trap.sync();
}

}  // namespace platform_x11
