#include "qml_lumvar/services/view_startup.h"

#include <QMenuBar>

#include "QtUtils/tr_engine_translator.h"
#include "base/core/exception.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/webapi/webapi2.h"
#include "qml_lumvar/dialogs/file_select.h"
#include "qml_lumvar/services/grid_connections.h"
#include "qml_lumvar/view/quor_quick_view.h"

std::atomic<int32_t> g_qml_webapi2_sink_count{0};
std::atomic<int32_t> g_qml_webapi2_grids_count{0};
std::atomic<int32_t> g_qml_view_proxy_count{0};

void QuorQuickView::init() {
  if (!plugin_abi::g_init_ifc) throw vexa::exception::function("QuorQuickView::init");
  lumvar_qml::install_program_file_select();
  const std::pair<const char*, const std::atomic<int32_t>*> counters[] = {
      {"qml_webapi2_sink_count", &g_qml_webapi2_sink_count},
      {"qml_webapi2_grids_count", &g_qml_webapi2_grids_count},
      {"qml_view_count", &g_qml_view_count},
      {"qml_view_proxy_count", &g_qml_view_proxy_count},
      {"webapi2_client", &vexa::webapi2::g_webapi2_client_counter},
  };
  for (const auto& [name, counter] : counters) plugin_abi::g_init_ifc->register_counter(name, counter);
  update_webapi_lng(qt_utils::TrEngineTranslator::get().currentLanguage());
  // A menu bar made and dropped before the first window, so that the
  // platform's menu integration is up before any page asks for it.
  const QMenuBar menu_bar;
  webapi2_obj::start_grid_connections();
}
