#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/object.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "qml_lumvar/dialogs/dialog_pages.h"
#include "qml_lumvar/session/gui_session.h"

// The end of a GUI session: at every connect with the peer the end dialog
// that the customization describes is made ready; at the end the session
// decides whether to show it, waits for the chat transcript and for an
// open connection-error box, shows the dialog page, saves its results and
// the transcript for the server, offers the session's recording and writes
// "disconnected".

// Serves the dialog page's "xmldialog_done" on the session's node: the
// dialog is done, its results are saved. Answers null to every name.
class cb::dialog_callback final : public plugin::state_callback_proxy {
public:
  explicit dialog_callback(const vexa::object<cb>& session);
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

  static std::atomic<int32_t> instances;

private:
  ~dialog_callback() override;

  vexa::object<cb> session_;
};

// Keeps the program alive while the recording page that the end of a
// session opened is open: it counts as a session.
class qml_lumvar_counter final : public QObject {
  Q_OBJECT
public:
  qml_lumvar_counter();
  ~qml_lumvar_counter() override;
  qml_lumvar_counter(const qml_lumvar_counter&) = delete;
  qml_lumvar_counter& operator=(const qml_lumvar_counter&) = delete;
};

namespace lumvar_qml {

// The set-up at every (re)connect with the peer: the end dialog's
// description for the user's language goes into "options.eos_dialog".
// The session core's thread.
void prepare_session_end(cb& session);
// Once, when the session core reports the session stopped; the rest of
// the end runs on the GUI thread and on the threads that answer.
void end_session(cb& session);
// The dialog is done (the page's "xmldialog_done", or a dialog that could
// not be shown): its results and the chat transcript are queued for the
// server, then the recording step ends the session. Caller's thread.
void finalize_session_end(cb& session);

}  // namespace lumvar_qml
