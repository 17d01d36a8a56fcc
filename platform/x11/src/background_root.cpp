#include "platform_x11/background_root.h"

#include <cstdio>
#include <cstdlib>

// Last: Xlib's macros take common names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform_x11 {
namespace {

const char* const k_pixmap_prefix = "pixmap:";

Pixmap published_pixmap(Display* x, Window root) {
  const Atom property = XInternAtom(x, "_XROOTPMAP_ID", True);
  if (property == None) return None;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Pixmap pixmap = None;
  if (XGetWindowProperty(x, root, property, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_PIXMAP && format == 32 && count == 1 && data) {
    pixmap = static_cast<Pixmap>(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data) XFree(data);
  return pixmap;
}

bool pixmap_exists(Display* x, Pixmap pixmap) {
  error_trap trap(x);
  Window root = None;
  int at_x = 0;
  int at_y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  const Status got = XGetGeometry(x, pixmap, &root, &at_x, &at_y, &width, &height, &border, &depth);
  return trap.sync() == 0 && got != 0;
}

}  // namespace

root_background::root_background(const char* display_name) : display_(std::make_unique<display>(display_name)) {}

root_background::~root_background() = default;

std::string root_background::finish(error_trap& trap) {
  XClearWindow(display_->get(), display_->root());
  const int error = trap.sync();
  return error == 0 ? std::string() : trap.describe(error);
}

std::string root_background::current() {
  const Pixmap pixmap = published_pixmap(display_->get(), display_->root());
  if (pixmap == None || !pixmap_exists(display_->get(), pixmap)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%s0x%lx", k_pixmap_prefix, static_cast<unsigned long>(pixmap));
  return text;
}

std::string root_background::set_solid(uint32_t rgb) {
  Display* const x = display_->get();
  error_trap trap(x);
  XColor colour{};
  colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
  colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
  colour.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(x, DefaultColormap(x, DefaultScreen(x)), &colour)) return "no colour cell for the background";
  XSetWindowBackground(x, display_->root(), colour.pixel);
  return finish(trap);
}

std::string root_background::restore(const std::string& description) {
  Display* const x = display_->get();
  Pixmap pixmap = None;
  if (!description.empty()) {
    const std::string prefix = k_pixmap_prefix;
    char* end = nullptr;
    const char* digits = description.c_str() + prefix.size();
    if (description.compare(0, prefix.size(), prefix) == 0) pixmap = std::strtoul(digits, &end, 16);
    if (pixmap == None || end == digits || *end != '\0') return "not a background of this display: " + description;
    if (!pixmap_exists(x, pixmap)) return "the pixmap is gone: " + description;
  }
  error_trap trap(x);
  // None on the root window puts the server's own background back.
  XSetWindowBackgroundPixmap(x, display_->root(), pixmap);
  return finish(trap);
}

}  // namespace platform_x11
