#include "platform_x11/monitors_list.h"

#include "base/core/exception.h"
// Last: Xlib's macros would take names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform_x11 {
namespace {

bool has_monitors(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

}  // namespace

std::vector<monitor_area> read_monitors(Display* display) {
  std::vector<monitor_area> out;
  const Window root = DefaultRootWindow(display);
  if (!has_monitors(display)) {
    const Screen* screen = DefaultScreenOfDisplay(display);
    out.push_back({0, vexa_abi::Rect{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)}});
    return out;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  if (!monitors) throw vexa::exception::system_error("fill", "XRRGetMonitors");
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    const monitor_area area{uint32_t(m.name), vexa_abi::Rect{m.x, m.y, m.width, m.height}};
    // The peer's monitor 0 is the primary one.
    if (m.primary)
      out.insert(out.begin(), area);
    else
      out.push_back(area);
  }
  XRRFreeMonitors(monitors);
  return out;
}

}  // namespace platform_x11
