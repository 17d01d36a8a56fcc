#pragma once

#include <cstdint>

#include "base/core/refc.h"
#include "vskr/sharing/whiteboard_driver.h"

namespace vskr::x11 {

// A whiteboard overlay on the X display of the main loop: kind 0 shows
// what the viewer draws and lets clicks through, kind 1 is the local
// board, which takes the local mouse and keyboard. What the engine's
// create_whiteboard hook (platform_hooks.h) is set to; any thread. Every
// call is forwarded to the main loop in order, without waiting.
vexa::refc_obj<whiteboard_driver> create_x11_whiteboard(uint8_t kind);

}  // namespace vskr::x11
