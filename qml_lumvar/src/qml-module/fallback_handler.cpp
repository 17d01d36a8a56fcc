#include "qml_lumvar/qml-module/fallback_handler.h"

#include <QMessageBox>
#include <QString>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/json/json_text.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/markup.h"
#include "base/text/text.h"
#include "common/plugin-host/plugin_host.h"
#include "common/session/connect_mux.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace {

const vexa::errlog& action_log() {
  static const vexa::errlog log("gui_action");
  return log;
}

// The value as the trace may show it: every member that names a secret,
// at any depth, reads "*".
quorjson::element masked(const quorjson::element& value) {
  quorjson::element shown;
  if (const quorjson::element::object_type* members = value.c_object()) {
    quorjson::element::object_type& out = shown.make_object();
    for (const auto& [key, member] : *members) {
      if (quor_lumvar::is_secret_parameter(key) && !member.is_null()) {
        out[key].make_string() = "*";
      } else {
        out[key] = masked(member);
      }
    }
  } else if (const quorjson::element::array_type* items = value.c_array()) {
    quorjson::element::array_type& out = shown.make_array();
    for (const quorjson::element& item : *items) out.push_back(masked(item));
  } else {
    shown = value;
  }
  return shown;
}

}  // namespace

unknown_gui_actions::unknown_gui_actions()
    : plugin::state_callback_proxy(qt_gui_executor(false)), session_stop_(QStringLiteral("ss\\.[0-9]+_[dc]\\.stop")) {
  ++lumvar_qml::counters::qml_gui_unknown;
}

unknown_gui_actions::~unknown_gui_actions() { --lumvar_qml::counters::qml_gui_unknown; }

vexa::fut<quorjson::element> unknown_gui_actions::handle_callback_ex(const std::string& path,
                                                                     const quorjson::element& argument) {
  if (vexa::ends_with(path, ".message.async")) return m_node.call("message.async", argument, true);
  return plugin::state_callback_proxy::handle_callback_ex(path, argument);
}

quorjson::element unknown_gui_actions::handle_callback(const std::string& path, const quorjson::element& argument) {
  action_log().log(vexa::fmt("unknown: %1% data: %2%").add(path).add(masked(argument).to_javascript()).str());
  if (vexa::starts_with(path, "dialogs.sod")) return {};
  if (session_stop_.match(qt_utils::fromUtf8(path)).hasMatch()) throw vexa::exception::function("handle_callback");

  // The data is escaped by its HTML form; the path, which any page or
  // plug-in may choose, is escaped here.
  const QString where = qt_utils::fromUtf8(escape_html(path));
  const QString data = qt_utils::fromUtf8(quorjson::dump_element_html(argument));
  const auto plugin_error = [&](const char* plugin) {
    const QString text = QStringLiteral("%1 plugin event failed to execute. Possible corrupt installation detected. "
                                        "Event path: %2; data: %3")
                             .arg(QString::fromLatin1(plugin), where, data);
    QMessageBox::critical(nullptr, QStringLiteral("Plugin error"), text, QMessageBox::Ok, QMessageBox::NoButton);
  };
  if (vexa::match_wildcard(path, "*.desktop*", 100000)) {
    plugin_error("Desktop");
  } else if (vexa::match_wildcard(path, "*.filexfer*", 100000)) {
    plugin_error("File transfer");
  } else {
    QMessageBox::warning(nullptr, QStringLiteral("Unknown handler"), QStringLiteral("path: %1; data: %2").arg(where, data),
                         QMessageBox::Ok, QMessageBox::NoButton);
  }
  return {};
}

void lumvar_qml::install_unknown_gui_actions(const plugin_abi::state_ref& root) {
  // Lives for the process: the host keeps a plain pointer to it.
  unknown_gui_actions* const actions = new unknown_gui_actions;
  actions->add_ref();
  actions->m_node = root;
  g_plugin_abi_impl_missing_handler = actions;
}
