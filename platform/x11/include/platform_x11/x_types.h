#pragma once

// Xlib's types as our headers name them, without Xlib's header: it defines
// macros (None, Bool, Status, min, max) that take names of the standard
// library and of the test framework. Sources that call Xlib include it
// themselves, after their other headers.

// NOLINTBEGIN(bugprone-reserved-identifier): Xlib's own tag names.
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;
// NOLINTEND(bugprone-reserved-identifier)

namespace platform_x11 {

// An X resource id (Window, Pixmap, Atom), Xlib's XID.
using x_window = unsigned long;

}  // namespace platform_x11
