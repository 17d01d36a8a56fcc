// load_plugin_v4: the entry through which the plug-in host takes the
// desktop plug-in in.

#include "common/plugin-host/plugin_side.h"
#include "desktop/registration.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/monitors_list.h"

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc* host) {
  // The bundle's own copy of the engine answers the GUI's monitor names and
  // the list sent to the viewing peer from this computer's X display; the
  // capture drivers run only in the stream proxy process.
  vskr::x11::list_monitors = &vskr::x11::list_x11_monitors;
  return plugin::load_plugin(host, desktop::registration());
}
