#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform_x11/display.h"

// The background of an X display's root window, which all of its screens'
// desktops show where no window covers them. X cannot tell which colour a
// root was given, only which pixmap a background setter published in
// _XROOTPMAP_ID (the convention of xsetroot, feh and the desktops), so a
// background is described as "pixmap:0x<id>" for such a pixmap, or as the
// empty text for anything else, which puts the server's default back.

namespace platform_x11 {

class root_background {
public:
  // Opens the display named ($DISPLAY when null or empty). Throws
  // vexa::exception when none opens.
  explicit root_background(const char* display_name = nullptr);
  ~root_background();
  root_background(const root_background&) = delete;
  root_background& operator=(const root_background&) = delete;

  // What the root shows now: the published pixmap when it still exists,
  // else empty.
  std::string current();
  // Fills the root with one colour (0xRRGGBB). Each setter answers an
  // empty text, or why it failed.
  std::string set_solid(uint32_t rgb);
  // Puts back what current() described; a pixmap that no longer exists,
  // or a text of another form, fails.
  std::string restore(const std::string& description);

private:
  std::string finish(error_trap& trap);

  std::unique_ptr<display> display_;
};

}  // namespace platform_x11
