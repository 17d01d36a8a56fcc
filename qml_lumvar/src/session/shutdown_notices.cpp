#include "qml_lumvar/session/shutdown_notices.h"

#include <utility>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace {

const vexa::errlog& callback_log() {
  static const vexa::errlog log("lumvar_callback_single");
  return log;
}

quorjson::element text(const char* value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

void set_true(const cb& session, const char* path) { plugin::state_set(session.state_node(), path, text("true")); }

std::string text_at(const cb& session, const char* path) {
  quorjson::element value;
  session.state_node().try_get(path, value);
  return value.to_stdstring();
}

// Stops the session keeping its restart and resume possible when it has a
// connect file that allows them; false when it has none that does.
bool stopped_for_resume(cb& session) {
  if (!session.connect_file_exists()) return false;
  quorjson::element restart;
  session.state_node().try_get("restart_enabled", restart);
  callback_log().log_fmt_s("check restart&resume en: %1%", restart.to_javascript());
  const long long* enabled = restart.c_number();
  if (enabled == nullptr || *enabled == 0) return false;
  set_true(session, "session_params.ignore_stop");
  session.stop_with_resume_enabled();
  return true;
}

}  // namespace

cb::lumvar_callback_single::lumvar_callback_single(const vexa::object<cb>& session) : session_(session) {}

cb::lumvar_callback_single::~lumvar_callback_single() { callback_log().log("~in"); }

int32_t cb::lumvar_callback_single::callback(const xapi_in<std::string>* name_table, const void* name, void* data) {
  try {
    netbuf packet;
    packet.assign_from_ptr(data);
    handle(xapi_in<std::string>::str(name_table, name), packet);
  } catch (...) {
    // A notice that finds no session, or a failing step, ends here.
  }
  return 0;
}

vexa::object<cb> cb::lumvar_callback_single::get_session(bool take) {
  const vexa::rec_lock hold(lock_);
  vexa::object<cb> session = session_;
  if (take) session_ = vexa::object<cb>();
  return session;
}

namespace {

int32_t manage(cb::lumvar_callback_single& callback, bool add) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr) return 1;
  const std::string name = callback.name();
  return host->callback_manage(xapi_in<std::string>::local(), &name, &callback, add);
}

}  // namespace

void cb::lumvar_callback_single::add_to_host() { manage(*this, true); }

void cb::lumvar_callback_single::remove_from_host() {
  get_session(true);
  if (manage(*this, false) != 0) callback_log().log("cannot remove callback");
}

cb::global_callback::global_callback(const vexa::object<cb>& session) : lumvar_callback_single(session) {
  ++lumvar_qml::counters::lumvar_optionsg;
}

cb::global_callback::~global_callback() { --lumvar_qml::counters::lumvar_optionsg; }

void cb::global_callback::handle(const std::string&, const netbuf& packet) {
  const std::string notice = packet.to_string();
  callback_log().log_fmt_s("got shutdown with: %1%", notice);

  if (notice == "suspend") {
    const vexa::object<cb> session = get_session(false);
    if (!session) return;
    if (text_at(*session, "session_params.shutdown_silent") == "true") {
      session->force_stop();
      return;
    }
    set_true(*session, "session_params.shutdown_silent");
    quorjson::element message;
    message.get("text_tr").make_string() =
        "[context=main]Quor Lumvar session was stopped because Quor Lumvar Client was suspended. Please start a new "
        "session to reconnect to the remote device.";
    session->state_node().call("message.remote", message, true);
    session->stop();
    return;
  }

  const vexa::object<cb> session = get_session(notice == "silent");
  if (!session) return;
  set_true(*session, "session_params.shutdown_event");
  if (notice == "silent" || notice == "logoff") {
    if (stopped_for_resume(*session)) {
      get_session(true);
      return;
    }
  }
  if (notice == "logoff") {
    set_true(*session, "session_params.shutdown_silent");
    session->stop();
  } else if (notice == "end") {
    session->stop();
  } else if (notice == "silent") {
    set_true(*session, "session_params.shutdown_silent");
    if (session->connect_file_exists()) {
      session->stop();
    } else {
      session->force_stop();
    }
  }
}

cb::toast_callback::toast_callback(const vexa::object<cb>& session) : lumvar_callback_single(session) {
  ++lumvar_qml::counters::lumvar_toast;
}

cb::toast_callback::~toast_callback() { --lumvar_qml::counters::lumvar_toast; }

void cb::toast_callback::handle(const std::string&, const netbuf&) { config_.reset(); }
