#include <cstring>
#include <memory>
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "platform_x11/display.h"
#include "platform_x11/monitors_list.h"
#include "sysinfo/figures.h"
// Last: Xlib's macros would take names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quor_sysinfo {
namespace {

// Panels wired into the computer itself.
bool builtin_output(const char* name) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

int32_t rotation_degrees(Rotation rotation) {
  switch (rotation & 0xf) {
    case RR_Rotate_90: return 90;
    case RR_Rotate_180: return 180;
    case RR_Rotate_270: return 270;
    default: return 0;
  }
}

// Rotation, refresh rate and built-in from the CRTC that shows exactly
// the monitor's area; monitors set without outputs keep the defaults.
void add_crtc_facts(Display* x, XRRScreenResources* resources, display_facts& facts) {
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(x, resources, resources->crtcs[i]);
    if (crtc == nullptr) continue;
    const bool same = crtc->mode != None && crtc->x == facts.bounds.x && crtc->y == facts.bounds.y &&
                      static_cast<int32_t>(crtc->width) == facts.bounds.width &&
                      static_cast<int32_t>(crtc->height) == facts.bounds.height;
    if (same) {
      facts.rotation = rotation_degrees(crtc->rotation);
      for (int m = 0; m < resources->nmode; ++m) {
        const XRRModeInfo& mode = resources->modes[m];
        if (mode.id == crtc->mode && mode.hTotal != 0 && mode.vTotal != 0)
          facts.refresh_rate = static_cast<int32_t>(static_cast<double>(mode.dotClock) /
                                                    (static_cast<double>(mode.hTotal) * mode.vTotal));
      }
      for (int o = 0; o < crtc->noutput; ++o) {
        XRROutputInfo* output = XRRGetOutputInfo(x, resources, crtc->outputs[o]);
        if (output == nullptr) continue;
        facts.builtin = facts.builtin || builtin_output(output->name);
        XRRFreeOutputInfo(output);
      }
    }
    XRRFreeCrtcInfo(crtc);
    if (same) return;
  }
}

}  // namespace

std::vector<display_facts> read_displays() {
  static const vexa::errlog log("system information");
  std::vector<display_facts> out;
  const std::unique_ptr<platform_x11::display> display = platform_x11::open_display();
  if (!display) {
    log.log("Could not obtain displays: no display server");
    return out;
  }
  try {
    Display* x = display->get();
    const std::vector<platform_x11::monitor_area> monitors = platform_x11::read_monitors(x);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
    for (const platform_x11::monitor_area& monitor : monitors) {
      display_facts facts;
      facts.bounds = monitor.rect;
      facts.main = out.empty();
      if (resources != nullptr) add_crtc_facts(x, resources, facts);
      out.push_back(facts);
    }
    if (resources != nullptr) XRRFreeScreenResources(resources);
  } catch (const vexa::exception& error) {
    log.log(std::string("Could not obtain displays: ") + error.what());
  }
  return out;
}

}  // namespace quor_sysinfo
