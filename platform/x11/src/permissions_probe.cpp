#include "platform_x11/permissions_probe.h"

#include <memory>

#include "platform_x11/display.h"

// Last: Xlib's macros take common names.
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace platform_x11 {

x_access probe_x_access(const char* display_name) {
  const std::unique_ptr<display> connection = open_display(display_name);
  if (!connection) return {};
  Display* const x = connection->get();
  x_access access;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  access.inject = XTestQueryExtension(x, &event_base, &error_base, &major, &minor) != 0;
  error_trap trap(x);
  XImage* pixel = XGetImage(x, connection->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  access.capture = trap.sync() == 0 && pixel != nullptr;
  if (pixel) XDestroyImage(pixel);
  return access;
}

}  // namespace platform_x11
