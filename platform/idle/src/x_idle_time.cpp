#include "platform_idle/x_idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>

#include "base/core/exception.h"

namespace platform_idle {

x_idle_time::x_idle_time(const std::string& display_name)
    : display_(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str())) {
  if (!display_) throw vexa::exception("no X display");
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display_, &event_base, &error_base) == 0) {
    const std::string name = DisplayString(display_);
    XCloseDisplay(display_);
    throw vexa::exception("no XScreenSaver extension on " + name);
  }
}

x_idle_time::~x_idle_time() { XCloseDisplay(display_); }

long long x_idle_time::idle_ms() {
  const std::unique_ptr<XScreenSaverInfo, int (*)(void*)> info(XScreenSaverAllocInfo(), &XFree);
  if (!info || XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info.get()) == 0)
    throw vexa::exception("XScreenSaver gave no idle time");
  return static_cast<long long>(info->idle);
}

}  // namespace platform_idle
