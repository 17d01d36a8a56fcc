#pragma once

#include <QRegularExpression>

#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"

// The receiver of state-tree calls that found no handler and allowed the
// fallback: it logs each, hands a session's asynchronous message to the
// root's "message.async", lets the stop of a session that has ended fail
// quietly and tells the user about every other call nobody answered.
class unknown_gui_actions final : public plugin::state_callback_proxy {
public:
  // Bound to the GUI thread; the caller attaches it to the root node.
  unknown_gui_actions();
  unknown_gui_actions(const unknown_gui_actions&) = delete;
  unknown_gui_actions& operator=(const unknown_gui_actions&) = delete;

  // path is the full path of the failed call. On the caller's thread:
  // "*.message.async" goes on to the root's "message.async" (itself with
  // the fallback allowed) and its future is returned; everything else is
  // posted to handle_callback.
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& path, const quorjson::element& argument) override;
  // GUI thread. Null after the log line and, but for "dialogs.sod*", a
  // message box that waits for the user; throws vexa::exception
  // ("handle_callback") without a box for the stop call of a session node.
  quorjson::element handle_callback(const std::string& path, const quorjson::element& argument) override;

private:
  ~unknown_gui_actions() override;

  const QRegularExpression session_stop_;
};

namespace lumvar_qml {
// Makes the one fallback handler, attaches it to root and makes it the
// host's receiver of calls without a handler, for the life of the process.
void install_unknown_gui_actions(const plugin_abi::state_ref& root);
}  // namespace lumvar_qml
