#include "qml_lumvar/view/window_placement.h"

#include <cmath>

#include "base/log/fmt.h"

namespace lumvar_qml {

namespace {

// The first sibling that holds the point.
std::optional<size_t> screen_at(const std::vector<placement_screen>& siblings, const QPoint& point) {
  for (size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].available.contains(point)) return i;
  return std::nullopt;
}

// The screen of the stored geometry: the one under its centre, else under
// the middle of its top edge, its top-left or its top-right corner. Without
// the screen fix the window stays where it is and this always succeeds.
bool pick_screen(const placement_request& request, placement& out) {
  if (!request.fix_screen) return true;
  const QRect& r = request.stored;
  const int x1 = r.left(), y1 = r.top(), x2 = r.right(), y2 = r.bottom();
  for (const QPoint& point : {QPoint((x1 + x2) / 2, (y1 + y2) / 2), QPoint(x1 + (x2 - x1 + 1) / 2, y1), QPoint(x1, y1),
                              QPoint(x2, y1)}) {
    if (const std::optional<size_t> screen = screen_at(request.siblings, point)) {
      out.screen = screen;
      return true;
    }
  }
  out.log.emplace_back("possible bug: screen at this position does not exits");
  return false;
}

QRect virtual_geometry(const std::vector<placement_screen>& siblings) {
  QRect all;
  for (const placement_screen& screen : siblings) all = all.united(screen.available);
  return all;
}

bool restorable(const placement_request& request) {
  if (!request.fix_visible) return true;
  const QRect& r = request.stored;
  return r.height() > 0 && (r.width() > 0 || !request.fix_screen) && r.intersects(virtual_geometry(request.siblings));
}

}  // namespace

placement place_window(const placement_request& request) {
  placement out;
  const int width = static_cast<int>(request.item_size.width());
  const int height = static_cast<int>(request.item_size.height());
  if (request.maximized) {
    // Centred first, so that leaving the maximized state shows the window
    // on the screen it was kept on.
    if (request.fix_screen && pick_screen(request, out) && !request.siblings.empty()) {
      const QRect& a = request.siblings[*out.screen].available;
      out.position = QPoint((a.left() + a.right()) / 2 - (width - 1) / 2, (a.top() + a.bottom()) / 2 - (height - 1) / 2);
    }
    out.maximize = true;
    return out;
  }
  const QRect& r = request.stored;
  if (restorable(request)) {
    out.log.push_back(vexa::fmt("restoring: x %1% y %2% w %3% h %4%")
                          .add(std::to_string(r.x()))
                          .add(std::to_string(r.y()))
                          .add(std::to_string(r.width()))
                          .add(std::to_string(r.height()))
                          .str());
    if (pick_screen(request, out)) {
      // Negative coordinates belong to a screen left of or above the main
      // one, which only the screen fix knows to look for.
      if (request.fix_screen || (r.x() >= 0 && r.y() >= 0)) out.position = r.topLeft();
      if (r.width() > 0 && r.height() > 0) out.item_size = r.size();
      return out;
    }
  }
  if (!request.fix_screen) return out;
  const std::optional<size_t> screen = screen_at(request.siblings, request.cursor);
  if (!screen) {
    out.log.emplace_back("possible bug: no screen found");
    return out;
  }
  out.screen = screen;
  const placement_screen& s = request.siblings[*screen];
  const QRect& a = s.available;
  const int title = static_cast<int>(std::lround(request.title_bar_height * s.device_pixel_ratio));
  if (request.item_size.width() >= a.width() || request.item_size.height() + title >= a.height()) {
    out.log.emplace_back("cannot restore: place top left");
    out.position = QPoint(a.left() + 20, a.top() + title + 20);
  } else {
    out.log.emplace_back("cannot restore: let qt handle window position");
  }
  return out;
}

}  // namespace lumvar_qml
