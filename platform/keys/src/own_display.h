#pragma once

#include <X11/Xlib.h>

#include <functional>

namespace keys::detail {

// Runs use with the process's own connection to the display of $DISPLAY,
// opened on first use and kept for the life of the process (closed at exit
// it could run after Xlib's own clean-up); false, without calling it, when
// no display can be opened. Xlib connections are not shared between
// threads, so every use holds one lock.
bool with_own_display(const std::function<void(Display*)>& use);

}  // namespace keys::detail
