/*
 * Registers the window type, the state types and two enum holders for QML as QuorLumvar 1.0, and
 * passes on the host's root state.
 */
#include "qml_lumvar/qml_module.h"

#include <QMetaType>
#include <QtQml>

#include <string>

#include "base/netbuf.h"
#include "common/plugin_host.h"
#include "qml_lumvar/quor_state.h"
#include "qml_lumvar/quor_window.h"

plugin_abi::state_ifc* quor_lumvar::gui_root_state() { return plugin::get_root_state(); }

void QuorState::init() {
  qmlRegisterType<QuorWindow>("QuorLumvar", 1, 0, "QuorWindow");
  register_qml_state_types();
  const char* const why = "Enum cannot be created";
  qmlRegisterUncreatableMetaObject(ListNavigationAction::staticMetaObject, "QuorLumvar", 1, 0, "ListNavigationAction",
                                   why);
  qmlRegisterUncreatableMetaObject(ListNavigationStatus::staticMetaObject, "QuorLumvar", 1, 0, "ListNavigationStatus",
                                   why);
  // Queued signal connections copy their arguments by registered type; without these two lines
  // such signals could not carry them.
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<netbuf>("netbuf");
}
