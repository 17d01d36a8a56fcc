#pragma once

#include <cstdint>
#include <vector>

#include "base/core/geometry.h"
#include "platform_x11/x_types.h"

// The monitors of an X screen as RandR lists them (the monitors that
// `xrandr --setmonitor` sets, or one per active output).

namespace platform_x11 {

struct monitor_area {
  // The monitor's name atom: stable while the monitor exists.
  uint32_t id = 0;
  // Root-window coordinates: origin at the root's top-left corner, y down.
  vexa_abi::Rect rect;
};

// The monitors of the display's default screen, the primary one first and
// the others in the server's order. A server without RandR 1.5 gives the
// whole screen as one monitor with id 0. Throws vexa::exception (system
// error, function "fill", call "XRRGetMonitors") when the server answers
// no list.
std::vector<monitor_area> read_monitors(Display* display);

}  // namespace platform_x11
