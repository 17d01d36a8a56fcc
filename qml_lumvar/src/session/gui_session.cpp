#include "qml_lumvar/session/gui_session.h"

#include <QMetaObject>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/tasks/runnable.h"
#include "base/text/text.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "common/plugin-host/plugin_host.h"
#include "common/webapi/session_list.h"
#include "flags/item.h"
#include "qml_lumvar/session/attached_sessions.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/session/idle_timeout.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/session/session_end.h"
#include "qml_lumvar/startup/session_limit.h"
#include "qml_lumvar/session/session_options.h"
#include "qml_lumvar/session/shutdown_notices.h"
#include "qml_lumvar/startup/shutdown.h"

std::atomic<int32_t> qml_lumvar_connected_counter::instances{0};

namespace {

const flag::item g_wait_for_handler("2018-04-06 QUORLUMVAR-4975 wait for session handler", false);
const flag::item g_ignore_obsolete("2021-11-11 QUORLUMVAR-5900 ignore obsolete messages", false);
const flag::item g_unattended("2018-06-29 QUORLUMVAR-5071 add support for unattended access", false);
const flag::item g_close_dialogs("2020-12-21 QUORLUMVAR-5595 close all session dialogs before closing page windows",
                                 false);
const flag::item g_remote_resolution("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);
const flag::item g_stop_on_idle("2020-10-21 QUORLUMVAR-5567 stop session on idle", false);

std::atomic<int> g_session_ids{0};

quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

}  // namespace

namespace lumvar_qml {

int next_session_id() { return ++g_session_ids; }

gui_session_parts& session_parts() {
  static gui_session_parts parts{&lumvar_qml::make_session_options, &lumvar_qml::prepare_session_end,
                                 &lumvar_qml::end_session, &lumvar_qml::watch_idle_time,
                                 &lumvar_qml::announce_attached_sessions};
  return parts;
}

}  // namespace lumvar_qml

cb::cb(bool client, const std::string& grid_conf, const std::string& broadcast, const std::string& session_type,
       int state_id)
    : grid_conf_(grid_conf), client_(client) {
  const int id = state_id != 0 && g_ignore_obsolete.enabled() ? state_id : lumvar_qml::next_session_id();
  state_path_ = "ss." + std::to_string(id) + "_" + (client ? "c" : "d");
  session_list_id_ = state_path_;
  vexa::replace_all(session_list_id_, ".", "_");
  broadcast_ = client ? (broadcast.empty() ? "b_" + state_path_ : broadcast) : std::string();

  const vexa::refc_obj<quor_lumvar::configuration_i> config = quor_lumvar::configuration_create_session(state_path_);
  node_ = plugin_abi::state_ref(plugin_abi::state_ref(plugin::get_root_state()).child(state_path_));
  if (!broadcast_.empty()) config->set("session_broadcast", broadcast_);
  if (g_unattended.enabled() && !session_type.empty()) config->set("session_type", session_type);
  node_.settings_init();
  if (!grid_conf_.empty()) {
    try {
      quor_lumvar::configuration_init platform(config);
      std::map<std::string, std::string> params;
      quor_lumvar::configuration_init::grid_connect_params(grid_conf_, "Quor Lumvar", params);
      quorjson::element value;
      quorjson::element_from_map(value, params);
      config->set_value("connect_params", value);
      config->set("grid_conf", grid_conf_);
    } catch (...) {
      // The session connects without the grid's parameters.
    }
  }
  if (config->get("options.auto_close") == "true") ++lumvar_qml::g_auto_close_sessions;
  init(client, config, lumvar_qml::notification());

  options_ = lumvar_qml::session_parts().make_options(*this);
  // The callbacks hold the session until its end lets them go.
  const vexa::object<cb> self(this);
  global_ = vexa::refc_obj<lumvar_callback_single>(new global_callback(self));
  global_->add_to_host();
  toast_ = vexa::refc_obj<lumvar_callback_single>(new toast_callback(self));

  handler_page_ = openQMLFile(quor_lumvar::configuration_simple("config.qml")->get("session"), true, state_path_);
  if (QQuickView* page = handler_page(); page && g_wait_for_handler.enabled()) {
    handler_sem_ = vexa::refc_obj<session_sem>(new session_sem);
    const auto online = [sem = handler_sem_](QQuickView::Status status) {
      if (status != QQuickView::Ready) return;
      static const vexa::errlog handler_log("session handler");
      handler_log.log("online");
      sem->semaphore.post();
    };
    QObject::connect(page, &QQuickView::statusChanged, page, online);
    // A page that loaded before the view was handed back gave its one
    // Ready report before anybody could listen.
    online(page->status());
  }
  set_status("init");
  quor_lumvar::get_sessions_updater(grid_conf_)->session_added(session_list_id_, state_path_);
}

cb::~cb() {
  try {
    log_.log("in");
    if (QQuickView* page = handler_page()) {
      QMetaObject::invokeMethod(page, "close", Qt::QueuedConnection);
      QMetaObject::invokeMethod(page, "deleteLater", Qt::QueuedConnection);
    }
    lumvar_qml::forget_transfers(*this);
    if (lumvar_qml::g_auto_close_sessions.load() != 0 && lumvar_qml::counters::lumvar_session.load() <= 1)
      lumvar_qml::on_terminate();
  } catch (...) {
    std::terminate();
  }
}

cb::counted::counted() { ++lumvar_qml::counters::lumvar_session; }
cb::counted::~counted() { --lumvar_qml::counters::lumvar_session; }

void cb::set_status(const char* status) {
  log_.log_fmt_s("status: %1%", status);
  plugin::state_set(node_, "status", text(status));
}

void cb::cb_message(const std::string& title, const std::string& text_, int) {
  quorjson::element message;
  message.get("text").make_string() = text_;
  message.get("title").make_string() = title;
  if (g_close_dialogs.enabled()) message.get("tag").make_string() = "cpp";
  node_.call("message.async", message, true);
}

vexa::fut<quorjson::element> cb::cb_question(const std::string& title, const std::string& text_,
                                             const std::string& yes, const std::string& no) {
  quorjson::element question;
  question.get("title").make_string() = title;
  question.get("text").make_string() = text_;
  question.get("buttons").make_string() = "yes|no";
  question.get("titlesForButtons").make_object()["yes"].make_string() = yes;
  question.get("titlesForButtons").make_object()["no"].make_string() = no;
  question.get("tag").make_string() = "cpp";
  return node_.call("message.async", question, true);
}

void cb::cb_canceled() {
  set_status("canceled");
  // The core cleared this session's callback before the hook, so no
  // "stopped" follows to end it: the end runs from here, or the session
  // would stay open, and the program with it, until killed.
  lumvar_qml::session_parts().ended(*this);
}

void cb::cb_before_connect(int reserved) {
  if (reserved != 0) return;
  {
    vexa::rec_lock lock(m_lock);
    if (!handler_sem_) return;
  }
  log_.log("waiting session handler");
  vexa::refc_obj<session_sem> sem;
  {
    vexa::rec_lock lock(m_lock);
    sem = handler_sem_;
  }
  if (!sem) {
    log_.log("session handler not alive");
    return;
  }
  sem->semaphore.wait_ms(3000);
  log_.log("ok");
}

void cb::cb_connected() {
  if (!continued_.load()) set_status("connected");
}

void cb::cb_running() {
  if (continued_.load()) return;
  set_status("waiting");
  if (!g_ignore_obsolete.enabled()) return;
  quorjson::element wanted;
  node_.try_get("stop_on_connect", wanted);
  if (wanted.to_stdstring() != "true") return;
  log_.log("session should be stopped");
  stop();
}

void cb::cb_session_continue() {
  lumvar_qml::session_parts().continued(*this);
  continued_ = true;
  set_status("continue");
  std::string id;
  {
    vexa::rec_lock lock(m_lock);
    id = session_list_id_;
  }
  quor_lumvar::get_sessions_updater(grid_conf_)->session_connected(id);
  count_connected();
  if (g_stop_on_idle.enabled() && !is_client()) {
    vexa::object<cb> self(this);
    qt_gui_executor(false).execute(
        vexa::runnable_of([self] { lumvar_qml::session_parts().idle_watch(*self.get(), true); }));
  }
}

void cb::count_connected() {
  vexa::refc_obj<qml_lumvar_connected_counter> fresh(new qml_lumvar_connected_counter);
  vexa::rec_lock lock(m_lock);
  connected_ = std::move(fresh);
}

void cb::cb_stopped() { lumvar_qml::session_parts().ended(*this); }

void cb::mark_disconnected() {
  log_.log("disconnecting");
  continued_ = false;
  set_status("disconnected");
  vexa::rec_lock lock(m_lock);
  connected_.reset();
}

vexa::fut<quorjson::element> cb::error_dialog() {
  vexa::rec_lock lock(m_lock);
  return error_dialog_;
}

void cb::cb_connect_error(const std::string& error) {
  set_status("error");
  node_.set_string("connect.error", error.c_str());
  quorjson::element message;
  message.get("text").make_string() = error;
  message.get("title").make_string() = quor_lumvar::get_translator().translate("main", "[]Connection Error");
  vexa::fut<quorjson::element> shown = node_.call("message.async", message, true);
  {
    vexa::rec_lock lock(m_lock);
    error_dialog_ = shown;
  }
  connect_error_shown_ = true;
  clear_callbacks();
}

void cb::cb_rpc(const netbuf& payload) { log_.log_fmt_s("rpc: %1%", payload.to_string()); }

bool cb::cb_auth(std::string& user, std::string& password) {
  quorjson::element auth;
  node_.try_get("auth", auth);
  std::map<std::string, std::string> values;
  quorjson::element_to_string_map(&auth, values);
  user = values["username"];
  password = values["password"];
  return true;
}

void cb::cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                     const std::string& server_number, const std::string& dbid) {
  const std::string file = m_config->get("options.code-output-file");
  if (!file.empty()) {
    std::string line = code + " " + sid + " " + grid + " " + server_number;
    if (!dbid.empty()) line += " " + dbid;
    try {
      vexa::replace_file_whole(file + ".XXXXXX", file, line, 0600);
    } catch (const vexa::exception&) {
      static const vexa::errlog got_code_log("got_code");
      got_code_log.log_fmt_s("could not write code to file: %1%", file);
    }
  }

  const vexa::refc_obj<quor_lumvar::i_sessions_updater> sessions = quor_lumvar::get_sessions_updater(grid_conf_);
  std::string id;
  if (!code.empty()) {
    std::string old;
    {
      vexa::rec_lock lock(m_lock);
      old = std::exchange(session_list_id_, code);
    }
    if (!old.empty()) {
      sessions->session_renamed(old, code);
      sessions->session_removed(old);
    } else {
      sessions->session_added(code, state_path_);
    }
  }
  {
    vexa::rec_lock lock(m_lock);
    id = session_list_id_;
  }
  sessions->code_changed(id, code);
}

void cb::cb_query_plugins(std::vector<quor_lumvar::plugin_description>& list) {
  session::cb_query_plugins(list);
  if (!list.empty()) return;
  static const vexa::errlog plugins_log("query_plugins");
  plugins_log.log("no plugins");
  list = lumvar_qml::read_plugins_info(lumvar_qml::get_resource_path("plugins", "plugins.info"));
}

void cb::cb_remote_call(std::map<std::string, std::string>& calls) {
  calls["message.remote"] = "message.async";
  if (g_unattended.enabled()) calls["run_evrion.remote"] = "run_evrion";
  if (g_remote_resolution.enabled()) {
    calls["desktop.query_resolutions.remote"] = "desktop.query_resolutions";
    calls["desktop.change_resolution.remote"] = "desktop.change_resolution";
  }
}

void cb::cb_attached_sessions(const netbuf& payload) {
  if (!is_client()) throw vexa::exception("cb_attached_sessions");
  lumvar_qml::session_parts().attached(*this, payload);
}

std::string cb::vskr_daemon_package_file() {
  const std::string path = lumvar_qml::get_resource_path("", "vskr_daemon.json");
  if (!vexa::file_exists(path)) throw vexa::exception("vskr_daemon_package_file");
  return path;
}

void cb::clear_callbacks() {
  log_.log("clearing");
  if (callbacks_cleared_.exchange(true)) {
    log_.log("cleared");
    return;
  }
  std::string id;
  vexa::refc_obj<plugin::state_callback_proxy> options;
  vexa::refc_obj<lumvar_callback_single> global;
  vexa::refc_obj<lumvar_callback_single> toast;
  {
    vexa::rec_lock lock(m_lock);
    id = std::exchange(session_list_id_, std::string());
    options = std::move(options_);
    global = std::move(global_);
    toast = std::move(toast_);
  }
  if (!id.empty()) quor_lumvar::get_sessions_updater(grid_conf_)->session_removed(id);
  if (options) {
    options->state_callback_clear();
    log_.log_fmt_i("options: %1%", options->refc_count());
  }
  if (global) {
    global->remove_from_host();
    log_.log_fmt_i("globals: %1%", global->refc_count());
  }
  if (toast) log_.log_fmt_i("toast: %1%", toast->refc_count());
  if (g_stop_on_idle.enabled() && !is_client()) {
    vexa::object<cb> self(this);
    qt_gui_executor(false).execute(
        vexa::runnable_of([self] { lumvar_qml::session_parts().idle_watch(*self.get(), false); }));
  }
  log_.log("cleared");
}
