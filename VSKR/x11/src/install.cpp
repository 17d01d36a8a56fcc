#include "vskr_x11/install.h"

#include "vskr/protocol/clipboard.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/background_optimize.h"
#include "vskr_x11/capture_driver.h"
#include "vskr_x11/clipboard_access.h"
#include "vskr_x11/monitors_list.h"
#include "vskr_x11/whiteboard.h"

namespace vskr::x11 {

void install_drivers() {
  list_monitors = &list_x11_monitors;
  x11_driver = &create_x11_driver;
  create_whiteboard = &create_x11_whiteboard;
  optimize_backgrounds = &optimize_desktop_backgrounds;
  clipboard_driver::create = &create_clipboard_driver;
}

}  // namespace vskr::x11
