// load_plugin_v4: the entry through which the plug-in host takes the
// desktop plug-in in.

#include "common/plugin-host/plugin_side.h"
#include "desktop/registration.h"
#include "platform_x11/main_loop.h"
#include "vskr/protocol/clipboard.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/clipboard_access.h"
#include "vskr_x11/monitors_list.h"

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc* host) {
  // The bundle's own copy of the engine answers the GUI's monitor names and
  // the list sent to the viewing peer from this computer's X display, and
  // its viewer shares this display's clipboard with the peer; the capture
  // drivers run only in the stream proxy process.
  vskr::x11::list_monitors = &vskr::x11::list_x11_monitors;
  vskr::clipboard_driver::create = &vskr::x11::create_clipboard_driver;
  const int32_t result = plugin::load_plugin(host, desktop::registration());
  // Another toolkit runs this process's main thread, so the X clipboard
  // window's events are served on a thread of their own. It starts here, as
  // the program starts, once the bundle's runtime is bound: begun by the
  // clipboard's first use, which may be the clearing at a session's end, it
  // could open its X connection while the process exits and the X library
  // frees its locks.
  if (result == 0) platform_x11::serve_main_loop_on_own_thread();
  return result;
}
