#include "keys/right_alt.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "own_display.h"

namespace keys {
namespace {

// Any key that is down and carries Alt_R or ISO_Level3_Shift on one of its
// levels counts: a layout may give either keysym to more than one key.
bool held_on(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  for (int code = 8; code < 256; ++code) {
    if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(code), 1, &per_code);
    if (!syms) continue;
    bool right_alt = false;
    for (int i = 0; i < per_code; ++i) right_alt = right_alt || syms[i] == XK_Alt_R || syms[i] == XK_ISO_Level3_Shift;
    XFree(syms);
    if (right_alt) return true;
  }
  return false;
}

}  // namespace

bool right_alt_held() {
  bool held = false;
  detail::with_own_display([&](Display* display) { held = held_on(display); });
  return held;
}

bool right_alt_held_on(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return false;
  const bool held = held_on(display);
  XCloseDisplay(display);
  return held;
}

}  // namespace keys
