#include "platform_x11/resolution_screens.h"

#include <algorithm>
#include <memory>

#include "base/core/exception.h"
#include "platform_x11/display.h"
#include "platform_x11/monitors_list.h"

// Last: Xlib's macros take common names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace platform_x11 {
namespace {

struct area {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
};

// CARDINAL properties of the root, as Xlib hands 32-bit items: longs.
std::vector<long> root_cardinals(Display* display, Window root, const char* name) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, root, property, 0, 4096, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && data) {
    const auto* items = reinterpret_cast<const long*>(data);
    values.assign(items, items + count);
  }
  if (data) XFree(data);
  return values;
}

// The work area of the current desktop (the first when none is current).
bool work_area(Display* display, Window root, area& out) {
  const std::vector<long> areas = root_cardinals(display, root, "_NET_WORKAREA");
  const std::vector<long> current = root_cardinals(display, root, "_NET_CURRENT_DESKTOP");
  size_t desktop = current.empty() ? 0 : static_cast<size_t>(current[0]);
  if (areas.size() < 4) return false;
  if (desktop >= areas.size() / 4) desktop = 0;
  out = {areas[desktop * 4], areas[desktop * 4 + 1], areas[desktop * 4 + 2], areas[desktop * 4 + 3]};
  return out.width > 0 && out.height > 0;
}

}  // namespace

std::vector<usable_screen> usable_screens(const char* display_name) {
  const std::unique_ptr<display> connection = open_display(display_name);
  if (!connection) return {};
  Display* const x = connection->get();
  error_trap trap(x);
  std::vector<monitor_area> monitors;
  try {
    monitors = read_monitors(x);
  } catch (const vexa::exception&) {
    return {};
  }
  area usable;
  const bool has_work_area = work_area(x, connection->root(), usable);
  std::vector<usable_screen> screens;
  for (const monitor_area& m : monitors) {
    usable_screen screen{m.id, m.rect.width, m.rect.height};
    if (has_work_area) {
      const long left = std::max<long>(m.rect.x, usable.x);
      const long top = std::max<long>(m.rect.y, usable.y);
      const long right = std::min<long>(m.rect.x + m.rect.width, usable.x + usable.width);
      const long bottom = std::min<long>(m.rect.y + m.rect.height, usable.y + usable.height);
      if (right > left && bottom > top) {
        screen.width = static_cast<int32_t>(right - left);
        screen.height = static_cast<int32_t>(bottom - top);
      }
    }
    screens.push_back(screen);
  }
  if (trap.sync() != 0) return {};
  return screens;
}

}  // namespace platform_x11
