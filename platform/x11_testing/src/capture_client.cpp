#include "x11_testing/capture_client.h"

#include <stdexcept>

// Last: Xlib's macros would take names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace x11_testing {

x_client::x_client(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display_name);
}

x_client::~x_client() { XCloseDisplay(display_); }

unsigned long x_client::root() const { return DefaultRootWindow(display_); }

void x_client::fill(const vexa_abi::Rect& r, unsigned long colour) {
  GC gc = XCreateGC(display_, root(), 0, nullptr);
  XSetForeground(display_, gc, colour);
  XSetSubwindowMode(display_, gc, IncludeInferiors);
  XFillRectangle(display_, root(), gc, r.x, r.y, unsigned(r.width), unsigned(r.height));
  XFreeGC(display_, gc);
  XSync(display_, False);
}

std::vector<uint32_t> x_client::image(const vexa_abi::Rect& r) {
  std::vector<uint32_t> out;
  XImage* image = XGetImage(display_, root(), r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
  if (!image) return out;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) out.push_back(uint32_t(XGetPixel(image, x, y)));
  }
  XDestroyImage(image);
  return out;
}

vexa_abi::Point x_client::pointer() {
  Window root_back = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display_, root(), &root_back, &child, &x, &y, &window_x, &window_y, &mask);
  return {x, y};
}

}  // namespace x11_testing
