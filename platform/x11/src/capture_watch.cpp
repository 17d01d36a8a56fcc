#include "platform_x11/capture_watch.h"

#include "base/core/exception.h"
// Last: Xlib's macros would take names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace platform_x11 {

screen_watch::screen_watch(display& connection) : connection_(connection) {
  Display* d = connection_.get();
  const Window root = connection_.root();
  int error_base = 0;
  if (!XFixesQueryExtension(d, &fixes_event_, &error_base))
    throw vexa::exception::system_error("screen_watch", "XFixesQueryExtension");
  int major = 2, minor = 0;
  XFixesQueryVersion(d, &major, &minor);
  XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  randr_ = XRRQueryExtension(d, &randr_event_, &error_base);
  if (randr_) XRRSelectInput(d, root, RRScreenChangeNotifyMask);
  has_damage_ = connection_.has_extension("DAMAGE") && XDamageQueryExtension(d, &damage_event_, &error_base);
  if (has_damage_) XDamageQueryVersion(d, &major, &minor);
  XFlush(d);
}

bool screen_watch::set_damage(bool on) {
  if (connection_.lost()) return false;
  Display* d = connection_.get();
  if (on && has_damage_ && !damage_) {
    // One event each time the damage turns from empty to not empty; the
    // areas are fetched when the capture takes them.
    damage_ = XDamageCreate(d, connection_.root(), XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(d, nullptr, 0);
    damaged_ = true;
  } else if (!on && damage_) {
    XDamageDestroy(d, damage_);
    XFixesDestroyRegion(d, parts_);
    damage_ = 0;
    parts_ = 0;
  }
  XFlush(d);
  return damage_ != 0;
}

screen_watch::~screen_watch() {
  if (connection_.lost()) return;
  Display* d = connection_.get();
  error_trap trap(d);
  if (damage_) XDamageDestroy(d, damage_);
  if (parts_) XFixesDestroyRegion(d, parts_);
  XFixesSelectCursorInput(d, connection_.root(), 0);
  if (randr_) XRRSelectInput(d, connection_.root(), 0);
  trap.sync();
}

screen_watch::events screen_watch::drain() {
  events seen;
  Display* d = connection_.get();
  if (connection_.lost()) return seen;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (damage_ && event.type == damage_event_ + XDamageNotify) {
      damaged_ = true;
    } else if (randr_ && event.type == randr_event_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      seen.screen_changed = true;
    } else if (event.type == fixes_event_ + XFixesCursorNotify) {
      seen.cursor_changed = true;
    }
  }
  return seen;
}

void screen_watch::take_damage(std::vector<vexa_abi::Rect>& out) {
  if (!damage_ || !damaged_ || connection_.lost()) return;
  damaged_ = false;
  Display* d = connection_.get();
  XDamageSubtract(d, damage_, None, parts_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(d, parts_, &count);
  for (int i = 0; i < count; ++i) out.push_back(vexa_abi::Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
}

}  // namespace platform_x11
