#pragma once

// The main view's grid connections over a local grid of the test's own:
// what a page's web API calls and the session list need.

#include <string>

#include "common/config/configuration.h"
#include "grid_process.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace local_grid_web {

// Starts the GUI executor and the grid connections once per process, and
// stores the grid definition name whose address is grid's, with its relay
// key in the connect options.
inline void serve(const std::string& name, const net_test::grid_process& grid) {
  static const bool started = [] {
    init_executor();
    QuorQuickView::init();
    return true;
  }();
  (void)started;
  const vexa::connection_def def("", name, "", xstd::storage_user);
  def.set_grid_setting("grid_id", name);
  def.set_grid_setting("Quor Lumvar::address", "127.0.0.1:" + std::to_string(grid.port()));
  quor_lumvar::configuration_simple("config")->set_map("app_on.load.connect",
                                                      {{"force", "direct"}, {"key_cs", grid.relay_key()}});
}

}  // namespace local_grid_web
