#include "platform_x11/capture_pointer.h"

// Last: Xlib's macros would take names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace platform_x11 {

bool pointer_position(Display* display, vexa_abi::Point& out) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask))
    return false;
  out = vexa_abi::Point{root_x, root_y};
  return true;
}

bool read_cursor(Display* display, cursor_picture& out) {
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image) return false;
  out.width = image->width;
  out.height = image->height;
  out.hot_x = image->xhot;
  out.hot_y = image->yhot;
  // Xlib widens each 32-bit word to an unsigned long.
  out.argb.resize(size_t(image->width) * size_t(image->height));
  for (size_t i = 0; i < out.argb.size(); ++i) out.argb[i] = uint32_t(image->pixels[i]);
  XFree(image);
  return true;
}

bool has_xtest(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
}

bool post_motion(Display* display, const vexa_abi::Point& root_point) {
  return XTestFakeMotionEvent(display, DefaultScreen(display), root_point.x, root_point.y, CurrentTime);
}

bool post_button(Display* display, unsigned button, bool down) {
  return XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
}

}  // namespace platform_x11
