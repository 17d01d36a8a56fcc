#pragma once

// Puts the X11 drivers behind the engine's platform hooks: the monitor
// list, the desktop driver, the whiteboard, the background replacement and
// the clipboard driver. A process that shares an X display calls it once
// before it creates an encoder or a decoder.

namespace vskr::x11 {

void install_drivers();

}  // namespace vskr::x11
