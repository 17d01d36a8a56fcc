#include "qml_lumvar/session/gui_actions.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <climits>
#include <map>
#include <utility>

#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/files/fs.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/system/process_control.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/text/markup.h"
#include "base/text/text.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "common/plugin-host/plugin_host.h"
#include "flags/item.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/dialogs/file_select.h"
#include "qml_lumvar/dialogs/sos_dialog.h"
#include "qml_lumvar/dialogs/yubicou2fhost.h"
#include "qml_lumvar/services/server_address_check.h"
#include "qml_lumvar/services/update_calls.h"
#include "qml_lumvar/session/computer_shortcut.h"
#include "qml_lumvar/session/gui_actions_crash.h"
#include "qml_lumvar/session/gui_session.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/session_limit.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace {

const flag::item g_ignore_obsolete("2021-11-11 QUORLUMVAR-5900 ignore obsolete messages", false);
const flag::item g_invite("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators", false);
const flag::item g_unattended("2018-06-29 QUORLUMVAR-5071 add support for unattended access", false);
const flag::item g_shortcut("2017-11-15 QUORLUMVAR-4798 create computer shortcut on desktop", false);

const char k_product[] = "Quor Lumvar";
const char k_default_grid_key[] = "Quor Lumvar\\default_grid";

const vexa::errlog& action_log() {
  static const vexa::errlog log("gui_action");
  return log;
}

std::string text_member(const quorjson::element& argument, const char* name) {
  return argument.c_get_value_auto(name, nullptr, std::string());
}

// The text member name, or throws vexa::exception(error) when it is
// missing or empty.
std::string required_text(const quorjson::element& argument, const char* name, const char* error) {
  std::string value = text_member(argument, name);
  if (value.empty()) throw vexa::exception(error);
  return value;
}

quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

quorjson::element number(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

vexa::fut<quorjson::element> ready(const quorjson::element& value) {
  vexa::fut<quorjson::element> result;
  result.set(value);
  return result;
}

bool is_desk_session_action(const std::string& name) {
  return name == "request_code" || name == "resume_session" || (name == "join_invite" && g_invite.enabled());
}

// The path a session of id on that side owns.
std::string session_path(int id, bool client) { return "ss." + std::to_string(id) + (client ? "_c" : "_d"); }

// A session that the action made and could not start lets go of its
// registrations, so that the last reference ends it.
class unstarted_session {
public:
  explicit unstarted_session(vexa::object<cb> session) : session_(std::move(session)) {}
  ~unstarted_session() {
    if (!session_ || started_) return;
    try {
      session_->clear_callbacks();
      session_->clear_plugins();
    } catch (...) {
      // The session's registrations stay; the program's end takes them.
    }
  }
  unstarted_session(const unstarted_session&) = delete;
  unstarted_session& operator=(const unstarted_session&) = delete;

  cb& operator*() const { return *session_; }
  cb* operator->() const { return session_.get(); }
  void started() { started_ = true; }

private:
  vexa::object<cb> session_;
  bool started_ = false;
};

void set_text(const cb& session, const std::string& path, const std::string& value) {
  plugin::state_set(session.state_node(), path, text(value));
}

}  // namespace

basic_gui_actions::basic_gui_actions(const vexa::executor& gui) : plugin::state_callback_proxy(gui), gui_(gui) {
  ++lumvar_qml::counters::qml_gui_actions;
}

basic_gui_actions::~basic_gui_actions() { --lumvar_qml::counters::qml_gui_actions; }

std::vector<std::string> basic_gui_actions::registered_names() {
  std::vector<std::string> names;
  if (g_ignore_obsolete.enabled()) names.push_back("request_code_reserve");
  names.insert(names.end(), {"request_code", "resume_session"});
  if (g_invite.enabled()) names.push_back("join_invite");
  names.insert(names.end(), {"connect", "upgrade_check", "periodical_upgrade_check", "run_evrion"});
  names.push_back(vexa::instant_app ? "install" : "upgrade");
  names.insert(names.end(), {"run_installed", "server_address", "connect_options.import", "connect_options.store",
                             "connect_options.check", "connect_options.grid_conf", "file.select", "run_external",
                             "crash", "run_external_u2f"});
  if (g_shortcut.enabled()) names.push_back("create_computer_shortcut");
  return names;
}

quorjson::element basic_gui_actions::bool_result(bool value) { return number(value ? 1 : 0); }

vexa::fut<quorjson::element> basic_gui_actions::handle_callback_ex(const std::string& name,
                                                                   const quorjson::element& argument) {
  if (name == "run_evrion") return run_evrion(argument);
  if (name == "run_external") return run_external(argument);
  if (name == "request_code_reserve") {
    const long long* client = argument.c_get("client") ? argument.c_get("client")->c_number() : nullptr;
    const int id = lumvar_qml::next_session_id();
    quorjson::element reserved;
    reserved.get("id").make_number() = id;
    reserved.get("path").make_string() = session_path(id, client && *client != 0);
    return ready(reserved);
  }
  if (is_desk_session_action(name) || name == "connect") {
    lumvar_qml::check_session_limit();
    if (const vexa::refc_obj<sos_dialog_callback> dialog = lumvar_qml::show_sos_dialog(name)) {
      const vexa::refc_obj<basic_gui_actions> self(this);
      return vexa::start_call(
          gui_, [self, name, argument](bool accepted) { return self->handle_callback_resume(name, argument, accepted); },
          dialog->answer());
    }
  }
  const lumvar_qml::late_gui_actions& late = lumvar_qml::late_actions();
  const std::pair<const char*, lumvar_qml::late_gui_actions::action> elsewhere[] = {
      {"server_address", late.server_address},
      {"connect_options.check", late.connect_options_check},
      {"file.select", late.file_select},
      {"run_external_u2f", late.run_external_u2f},
      {"create_computer_shortcut", late.create_computer_shortcut},
  };
  for (const auto& [late_name, action] : elsewhere) {
    if (name != late_name) continue;
    if (!action) throw vexa::exception::function(late_name);
    return action(argument);
  }
  if (name == "connect_options.grid_conf") {
    std::map<std::string, std::string> address;
    quorjson::element_to_string_map(&argument, address);
    return ready(text(quor_lumvar::configuration_init::grid_conf_from_address(address["connect"], address["httpt_port"])));
  }
  return plugin::state_callback_proxy::handle_callback_ex(name, argument);
}

quorjson::element basic_gui_actions::handle_callback_resume(const std::string& name, const quorjson::element& argument,
                                                            bool accepted) {
  if (!accepted) throw vexa::exception::function("handle_callback_resume");
  return handle_callback(name, argument);
}

quorjson::element basic_gui_actions::handle_callback(const std::string& name, const quorjson::element& argument) {
  if (name == "connect_options.import") {
    std::map<std::string, std::string> options;
    vexa::import_connect_options(options, k_product);
    quorjson::element result;
    quorjson::element_from_map(result, options);
    return result;
  }
  if (name == "connect_options.store") {
    std::map<std::string, std::string> options;
    if (quorjson::element_to_string_map(&argument, options)) vexa::store_connect_options(options, k_product);
    quorjson::element result;
    result.make_object();
    return result;
  }
  if (is_desk_session_action(name)) return desk_session(name, argument);
  if (name == "connect") return client_session(argument);
  if (name == "install") {
    xstd::StorageType origin = xstd::storage_file;
    std::string stored = xstd::get_config_string_ex(xstd::storage_user, k_default_grid_key, &origin);
    if (origin == xstd::storage_memory && !stored.empty()) {
      // The value behind this process's override is the one to compare.
      const std::string overridden = stored;
      xstd::set_config_string_ex(xstd::storage_user, k_default_grid_key, "", xstd::storage_memory);
      stored = xstd::get_config_string_ex(xstd::storage_user, k_default_grid_key, nullptr);
      xstd::set_config_string_ex(xstd::storage_user, k_default_grid_key, overridden, xstd::storage_memory);
    }
    if (!stored.empty()) {
      const std::string grid = quor_lumvar::configuration_simple("config")->get("grid_conf");
      if (!grid.empty() && grid != stored)
        xstd::set_config_string_ex(xstd::storage_user, k_default_grid_key, grid, xstd::storage_file);
    }
    vexa::scheduler_pool().execute(vexa::runnable_of([] { lumvar::updates().check_setup({"", "--setup"}); }));
    return number(0);
  }
  if (name == "upgrade_check") {
    lumvar::updates().check_for_upgrades("", false, 3);
    return number(0);
  }
  if (name == "periodical_upgrade_check") {
    // Anything but a number keeps the scheduled checks off.
    const long long* setting = argument.c_number();
    lumvar::updates().check_for_upgrades("", true, setting ? static_cast<int>(*setting) : 3);
    return number(0);
  }
  if (name == "upgrade") {
    bool full = false;
    quorjson::simplify(&argument, full);
    vexa::scheduler_pool().execute(vexa::runnable_of([full] { lumvar::updates().upgrade(full); }));
    return number(0);
  }
  if (name == "run_installed") {
    const std::string path =
        xstd::get_config_string_ex(xstd::storage_machine, lumvar_qml::get_quorlumvar_schema("::Gui"), nullptr);
    // The recorded file itself is started: no shell, which would split a
    // path at its blanks and run whatever text the value holds.
    if (path.empty() || !vexa::file_exists(path)) return number(0);
    if (!QProcess::startDetached(qt_utils::fromUtf8(path), QStringList())) {
      action_log().log_fmt_s("run_installed: could not start %1%", path);
      return number(0);
    }
    action_log().log_fmt_s("run_installed: started %1%", path);
    vexa::errlog::flush_quietly();
    vexa::silent_terminate(true);
  }
  if (name == "crash") {
    std::string mode;
    quorjson::simplify(&argument, mode);
    action_log().log_fmt_s("crash: %1%", mode);
    vexa::errlog::flush_quietly();
    lumvar_qml::crash(mode, qt_gui_executor(false));
    return {};
  }
  return {};
}

quorjson::element basic_gui_actions::desk_session(const std::string& name, const quorjson::element& argument) {
  lumvar_qml::check_session_limit();
  // Every argument is checked before the session exists, so that a call
  // that fails leaves no session behind.
  const std::string grid_conf = required_text(argument, "grid_conf", "no grid specified");
  const quorjson::element* auth = argument.c_get("auth");
  if (!auth) throw vexa::exception("no auth specified");
  const std::string session = text_member(argument, "session");
  const bool invite = name == "join_invite";
  if (session.empty() && name != "request_code") throw vexa::exception("no session specified");
  const std::string token = invite ? required_text(argument, "invite_webtoken", "no invite web token specified") : "";
  int state_id = 0;
  if (const quorjson::element* id = argument.c_get("state_id"); id && g_ignore_obsolete.enabled()) {
    // Only an id the counter can have handed out names a session.
    if (const long long* value = id->c_number(); value && *value > 0 && *value <= INT_MAX)
      state_id = static_cast<int>(*value);
  }

  unstarted_session s(vexa::object<cb>(new cb(false, grid_conf, "", text_member(argument, "session_type"), state_id)));
  if (name == "request_code") {
    if (const std::string cmdline = text_member(argument, "cmdline"); !cmdline.empty()) {
      quor_lumvar::configuration_init options(quor_lumvar::configuration_simple(s->state_path()));
      options.read_cmdline(cmdline, true, nullptr);
    }
  }
  plugin::state_set(s->state_node(), "auth", *auth, 0);
  if (!session.empty()) set_text(*s, "session_params.resume_session_string", session);
  if (invite) {
    set_text(*s, "session_params.join_invite", "true");
    set_text(*s, "auth.invite_webtoken", token);
  }
  s.started();
  s->requestcode();
  return text(s->state_path());
}

quorjson::element basic_gui_actions::client_session(const quorjson::element& argument) {
  lumvar_qml::check_session_limit();
  const std::string grid_conf = required_text(argument, "grid_conf", "no grid specified");
  const std::string code = required_text(argument, "code", "no code specified");
  unstarted_session s(vexa::object<cb>(new cb(true, grid_conf, "", "", 0)));
  set_text(*s, "session_params.code", code);
  s.started();
  s->connect();
  return text(s->state_path());
}

vexa::fut<quorjson::element> basic_gui_actions::run_evrion(const quorjson::element& argument) {
  const std::string grid = required_text(argument, "grid_conf", "no grid specified");
  const std::string link = required_text(argument, "link", "no link specified");
  // The link may come from the peer of a session: the program starts only
  // when the local user agrees to it.
  quorjson::element question;
  question.get("title").make_string() = "Quor Evrion";
  question.get("text").make_string() =
      "A program is to be started with this link:<br>" + escape_html(link) + "<br>Do you allow it?";
  question.get("buttons").make_string() = "yes|no";
  question.get("tag").make_string() = "cpp";
  const vexa::fut<quorjson::element> answer =
      plugin_abi::state_ref(plugin::get_root_state()).call("message.async", question, true);
  const vexa::executor gui = gui_;
  const vexa::fut<vexa::fut<quorjson::element>> run = vexa::start_call(
      gui_,
      [gui, grid, link](const quorjson::element& choice) {
        if (choice.c_get_value_auto("action", nullptr, std::string()) != "yes") {
          action_log().log("run_evrion: not allowed by the user");
          throw vexa::exception::function("run_evrion");
        }
        const vexa::fut<bool> status = lumvar::updates().run_link(grid, link);
        if (!g_unattended.enabled()) return ready(number(0));
        return vexa::start_call(gui, &basic_gui_actions::bool_result, status);
      },
      answer);
  return vexa::start_unwrap(gui_, run);
}

vexa::fut<quorjson::element> basic_gui_actions::run_external(const quorjson::element& argument) {
  const std::string grid = required_text(argument, "grid_conf", "no grid specified");
  const std::string program = required_text(argument, "program", "no program specified");
  const quorjson::element* cmdline = argument.c_get("cmdline");
  if (!cmdline) throw vexa::exception("no cmdline specified");
  std::vector<std::string> args;
  if (const quorjson::element::array_type* items = cmdline->c_array()) {
    for (const quorjson::element& item : *items) {
      bool is_text = false;
      std::string word = item.to_stdstring(&is_text);
      if (is_text) args.push_back(std::move(word));
    }
  } else {
    bool is_text = false;
    const std::string line = cmdline->to_stdstring(&is_text);
    if (is_text) vexa::parse_cmdline(line, args, false);
  }
  return vexa::start_call(gui_, &basic_gui_actions::bool_result, lumvar::updates().run_program(grid, program, args, true));
}

namespace lumvar_qml {

late_gui_actions& late_actions() {
  static late_gui_actions actions = [] {
    late_gui_actions built;
    built.server_address = &check_server_address;
    built.connect_options_check = &check_connect_options;
    built.run_external_u2f = &yubicou2fhost::run_external_u2f;
    built.create_computer_shortcut = &create_computer_shortcut;
    built.file_select = &file_select_action;
    return built;
  }();
  return actions;
}

void install_basic_gui_actions(const plugin_abi::state_ref& root) {
  // Lives for the process, as the state tree's registrations do.
  basic_gui_actions* const actions = new basic_gui_actions(qt_gui_executor(false));
  actions->add_ref();
  actions->m_node = plugin_abi::state_ref(root.child("new"));
  for (const std::string& name : basic_gui_actions::registered_names()) {
    if (!actions->state_callback_add(name)) action_log().log_fmt_s("cannot register: %1%", name);
  }
}

}  // namespace lumvar_qml
