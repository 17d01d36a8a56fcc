#include "qml_lumvar/qml-module/qml_module.h"

#include <QMetaType>
#include <QtQml>

#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/qml-module/quor_counter.h"
#include "qml_lumvar/qml-module/quor_state.h"
#include "qml_lumvar/qml-module/quor_state_settings.h"
#include "qml_lumvar/qml-module/quor_timer.h"
#include "qml_lumvar/qml-module/quor_window.h"
#include "qml_lumvar/qml-module/sort_filter_proxy_model.h"
#include "qml_lumvar/qml-module/state_model.h"

plugin_abi::state_ifc* quor_lumvar::gui_root_state() { return plugin::get_root_state(); }

plugin_abi::state_ref quor_lumvar::gui_state_node(const std::string& path) {
  plugin_abi::state_ifc* root = gui_root_state();
  if (!root) throw vexa::exception::function("get_root_state");
  return plugin_abi::state_ref(plugin_abi::state_ref(root).child(path));
}

void QuorState::init() {
  qmlRegisterType<QuorWindow>("QuorLumvar", 1, 0, "QuorWindow");
  register_qml_state_types();
  qmlRegisterType<QuorCounter>("QuorLumvar", 1, 0, "QuorStateCounter");
  qmlRegisterType<QuorStateSettings>("QuorLumvar", 1, 0, "QuorStateSettings");
  qmlRegisterType<QuorTimer>("QuorLumvar", 1, 0, "QuorTimer");
  qmlRegisterType<StateModel>("QuorLumvar", 1, 0, "QuorStateModel");
  qmlRegisterType<StateRole>("QuorLumvar", 1, 0, "QuorStateRole");
  qmlRegisterType<SortFilterProxyModel>("QuorLumvar", 1, 0, "SortFilterProxyModel");
  const char* const why = "Enum cannot be created";
  qmlRegisterUncreatableMetaObject(ListNavigationAction::staticMetaObject, "QuorLumvar", 1, 0, "ListNavigationAction",
                                   why);
  qmlRegisterUncreatableMetaObject(ListNavigationStatus::staticMetaObject, "QuorLumvar", 1, 0, "ListNavigationStatus",
                                   why);
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<netbuf>("netbuf");
}
