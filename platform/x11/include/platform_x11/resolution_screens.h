#pragma once

#include <cstdint>
#include <vector>

// The screens of an X display as resolution reports name and size them:
// the RandR monitors (RandR 1.5, the same list `xrandr --listmonitors`
// shows, primary first as the server orders it), each named by its name
// atom, which stays the same for a monitor's name for the life of the
// server, and sized by the part of it that windows may use.

namespace platform_x11 {

struct usable_screen {
  uint32_t id = 0;  // the monitor's name atom
  int32_t width = 0;
  int32_t height = 0;
};

// The monitors of the display named ($DISPLAY when null or empty). The
// usable part is the monitor within the current desktop's _NET_WORKAREA
// when the window manager sets one that meets the monitor, else the whole
// monitor. Without RandR monitors the screen is the one monitor. Empty
// when no display opens or the query fails. Opens a connection of its own for the call, so any thread may
// call it.
std::vector<usable_screen> usable_screens(const char* display_name = nullptr);

}  // namespace platform_x11
