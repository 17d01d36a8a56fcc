#pragma once

#include <atomic>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"

// The dialog a user accepts before a session action starts a session. The
// customization describes it ("sos_dialog" of the dialog files); it is
// converted into a numbered dialog page, opened in a window of its own on
// the node "dialogs.sos.dlg<n>" and answers through that node: the page
// writes "eos.ok" and calls "xmldialog_done". "sos_done" there is 0 while
// the dialog is open and 1 once it has ended.

// Serves the page's "xmldialog_done" and completes the answer once.
// Counted in "lumvar_sos_dialog_cb_count".
class sos_dialog_callback final : public plugin::state_callback_proxy {
public:
  // client: the dialog of the side that joins ("connect").
  explicit sos_dialog_callback(bool client);

  // "xmldialog_done" ends the dialog with the page's "eos.ok" (missing or
  // not a boolean: refused); every other name does nothing. Answers null.
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

  // Ends the dialog as refused unless it has ended: its window went
  // without an answer, and nobody else can answer any more.
  void window_closed();

  // The user's choice; completed once, when the dialog ends.
  vexa::fut<bool> answer() const { return answer_; }
  bool client_side() const { return client_; }

private:
  ~sos_dialog_callback() override;
  void end(bool accepted);

  vexa::fut<bool> answer_;
  const bool client_;
  std::atomic<bool> ended_{false};
};

namespace lumvar_qml {

// Shows the dialog before the session action named action ("connect" takes
// the client's dialog file) and hands back its callback, whose answer the
// action waits for. Null when there is no dialog or it cannot be shown
// (logged "not showing sos: %1%" on "sos_dialog"): the action runs at once.
// The window shows from the event loop. GUI thread; exceptions other than
// vexa::exception pass.
vexa::refc_obj<sos_dialog_callback> show_sos_dialog(const std::string& action);

}  // namespace lumvar_qml
