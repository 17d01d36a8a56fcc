#include "keys/right_alt.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

namespace keys {
namespace {

bool held_on(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  for (const KeySym keysym : {XK_Alt_R, XK_ISO_Level3_Shift}) {
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) return true;
  }
  return false;
}

}  // namespace

bool right_alt_held() {
  // One connection of our own for the process, opened on first use; Xlib
  // connections are not shared between threads, hence the lock.
  static std::mutex mutex;
  static Display* display = nullptr;
  static bool tried = false;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!tried) {
    tried = true;
    display = XOpenDisplay(nullptr);
  }
  return display && held_on(display);
}

bool right_alt_held_on(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return false;
  const bool held = held_on(display);
  XCloseDisplay(display);
  return held;
}

}  // namespace keys
