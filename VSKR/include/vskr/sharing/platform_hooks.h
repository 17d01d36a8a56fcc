#pragma once

#include <cstdint>
#include <vector>

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "vskr/sharing/desktop_driver.h"
#include "vskr/sharing/whiteboard_driver.h"

// The platform's entry points that the engine calls: replaceable hooks, so
// that tests and the X11 layer can set them. Until a platform layer sets
// them they answer nothing: no monitors, no whiteboard, nothing to
// optimise, and no desktop driver.

namespace vskr {

namespace x11 {

using list_monitors_fn = std::vector<monitor_info> (*)();
// The monitors of the system, in the order the monitor index counts them.
extern list_monitors_fn list_monitors;

using create_whiteboard_fn = vexa::refc_obj<whiteboard_driver> (*)(uint8_t kind);
// A new whiteboard overlay of kind 0 (the viewer's) or 1 (the local one),
// or none.
extern create_whiteboard_fn create_whiteboard;

using optimize_backgrounds_fn = void (*)(bool restore);
// Removes desktop backgrounds (restore false) or puts them back.
extern optimize_backgrounds_fn optimize_backgrounds;

using x11_driver_fn = vexa::refc_obj<desktop_driver> (*)(const vexa::executor& executor);
// The platform's desktop driver, bound to the encoder's executor. Throws
// vexa::exception when none can be made; without a platform layer it
// always throws "no desktop driver on this platform".
extern x11_driver_fn x11_driver;

}  // namespace x11
}  // namespace vskr
