#include "common/plugin-host/session_plugin_list.h"

#include <algorithm>
#include <climits>
#include <set>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "common/channels/remote_calls.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_loading.h"
#include "common/session/recording_feed.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "../texts/exception_text.h"

namespace quor_lumvar {

namespace {

const flag::item g_audit_to_server("2020-10-29 QUORLUMVAR-5569 add support for sending audit logs to zpx", false);
// On: the recording hook's acknowledgements and resends are delivered to it
// directly instead of through its callback names.
const flag::item g_direct_call("2020-10-29 QUORLUMVAR-5569 use direct call - refactor", false);

constexpr int32_t k_session_message_code = -1;
constexpr char k_forward_command[] = "fwd_cmd ";
// The channel number the system information plug-in connects on when the
// peer asks for the remote information.
constexpr int32_t k_sysinfo_channel = 23;

plugin::plugin_register_ifc* plugin_registry() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr || host->version() < 9) return nullptr;
  return static_cast<plugin::plugin_register_ifc*>(host->query_api(plugin::k_plugin_register_api));
}

// A number the server's options give, or 0 when it is missing or no
// integer; bounded to what the sink's level can hold.
int32_t option_level(configuration_i& node, const std::string& path) {
  quorjson::element value;
  long long level = 0;
  if (!node.get_value(path, value) || !quorjson::simplify(&value, level)) return 0;
  return static_cast<int32_t>(std::clamp<long long>(level, INT32_MIN, INT32_MAX));
}

// Runs work for bytes that came from the peer. Whatever goes wrong there
// (a packet that does not decode, a plug-in that throws) is logged and the
// bytes are dropped: it must not reach the reliable channel's thread that
// delivered them.
template <class Work>
void from_peer(const session_program_ifc_imp& program, const char* what, Work work) {
  try {
    work();
  } catch (...) {
    const vexa::errlog log("quorlumvar", true, &program.log_id());
    const std::string text = exception_text(std::current_exception(), "");
    log.log(vexa::fmt("%1% dropped: %2%").add(what).add(text.empty() ? std::string("NA") : text).str());
  }
}

void invoke(session_program_ifc_imp& program, const std::string& name, const netbuf& data) {
  netbuf copy = data;
  program.callback_invoke(xapi_in<std::string>::local(), &name, copy.get_ptr());
}

}  // namespace

plugin_list::plugin_list(session& owner) : session_(owner) {}

plugin_list::~plugin_list() {
  vexa_abi::refc_obj<session_program_ifc_imp> program;
  {
    const vexa::rec_lock hold(mutex_);
    program = std::move(program_);
  }
  if (!program) return;
  try {
    program->clear();
  } catch (...) {
    const vexa::errlog log("quorlumvar", true, &program->log_id());
    log.log("BUG: should not throw from clear!");
  }
}

vexa_abi::refc_obj<session_program_ifc_imp> plugin_list::program() {
  const vexa::rec_lock hold(mutex_);
  if (!program_) throw vexa::exception::function("plugins");
  return program_;
}

vexa_abi::refc_obj<session_program_ifc_imp> plugin_list::make_program(const std::string& state_path, bool client) {
  const vexa_abi::refc_obj<session_program_ifc_imp> made(new session_program_ifc_imp(&session_, state_path, client));
  apply_headless(*made.get());
  return made;
}

void plugin_list::apply_headless(session_program_ifc_imp& program) {
  const vexa::refc_obj<configuration_i> node = configuration_simple(program.state_path());
  if (node->get_map("app_on.connect.main")["headless"] != "true") return;
  const vexa::errlog log("quorlumvar", true, &program.log_id());
  log.log("setting headless mode");
  program.allow_plugin("sysinfo");
  program.allow_plugin("port_forward");
  node->set("headless_mode", "true");
  node->erase_value("app_on.connect.desktop");
  node->set("app_on.connect.desktop.control", "disable");
}

void plugin_list::init(bool client) {
  vexa_abi::refc_obj<session_program_ifc_imp> old;
  {
    const vexa::rec_lock hold(mutex_);
    if (program_ && program_->client_flag() == client) {
      apply_headless(*program_.get());
      return;
    }
    old = std::move(program_);
  }
  if (old) {
    try {
      old->clear();
    } catch (...) {
    }
  }
  const vexa_abi::refc_obj<session_program_ifc_imp> made = make_program(session_.m_config->get("this"), client);
  made->proxy_handlers(true);
  const vexa::rec_lock hold(mutex_);
  program_ = made;
}

void plugin_list::connected() {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  if (current->is_desk()) {
    drop_recording_hook(*current.get());
    install_chat_transcript_hook(*current.get());
    if (g_audit_to_server.enabled()) {
      const vexa::refc_obj<configuration_i> node = configuration_simple(current->state_path());
      current->set_audit_level(option_level(*node, "options.send_audit_events"));
    }
    install_recording_hook(*current.get());
  }
  reset_remote_call_handler(*current.get());
  const plugin_host_seams hooks = installed_plugin_host_seams();
  if (hooks.plugin_init && !current->closed()) hooks.plugin_init(*current.get());
}

void plugin_list::query_server_plugins() {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  std::vector<plugin_description> listed = session_.m_plugins.descriptions();
  vexa::start_call(get_executor(POOL_PLUGINS), [current, listed]() mutable {
    const plugin_host_seams hooks = installed_plugin_host_seams();
    const vexa::errlog log("quorlumvar", true, &current->log_id());
    if (current->definitions_count() != 0) {
      if (hooks.prepare_libraries) hooks.prepare_libraries(*current.get());
      return true;
    }
    log.log("query plugins start");
    const bool installed_only = plugin_def::g_use_installed_plugins_only;
    if (installed_only) log.log("using installed only plugins");
    plugin::plugin_register_ifc* registry = plugin_registry();
    const vexa::refc_obj<configuration_i> node = configuration_simple(current->state_path());
    for (plugin_description& description : listed) {
      log.log_fmt_s("got plugin %1%", plugin_def::get_full_name(description));
      const std::string name = description["name"];
      const std::set<std::string> used = plugin_def::channels(description);
      for (const std::string& channel : used) current->add_channel_name(channel, name);
      if (description.count("auto_start") == 0 && current->proxied(name)) description["auto_start"] = "true";
      const session_program_ifc_imp::definition_ref definition(new plugin_def(description));
      int32_t status = definition->m_status;
      if (registry && registry->plugin_find(name.c_str())) {
        status = plugin_def::status_loaded;
      } else if (definition->is_installed()) {
        status = plugin_def::status_extracted;
      } else if (installed_only) {
        status = plugin_def::status_invalid;
      }
      definition->m_status = status;
      current->add_definition(definition);
      log.log_fmt_i("  available: %1%", status);
      if (current->has_run_entry(name)) continue;
      const std::string published = loading::status_text(status);
      if (!published.empty()) node->set("plugins." + name + ".status", published);
      current->set_run(name, std::any_of(used.begin(), used.end(), [&](const std::string& channel) {
                         return node->get("app_run." + channel) == "true";
                       }));
    }
    current->list_complete();
    log.log("query plugins done");
    if (hooks.handle_waiting_messages) hooks.handle_waiting_messages(*current.get());
    if (hooks.prepare_libraries) hooks.prepare_libraries(*current.get());
    return true;
  });
}

bool plugin_list::plugin_is_loaded(const std::string& name) {
  plugin::plugin_register_ifc* registry = plugin_registry();
  return registry != nullptr && registry->plugin_find(name.c_str()) != nullptr;
}

bool plugin_list::session_message(const std::string& name, netbuf& payload) {
  if (name == "rec") {
    if (g_direct_call.enabled()) {
      recording_acknowledged(*program().get(), payload);
    } else {
      invoke(*program().get(), "rec.clear", payload);
    }
    return true;
  }
  if (name == "audit") {
    program()->audit_records().confirm(payload);
    return true;
  }
  return false;
}

void plugin_list::received_channel(int32_t channel, const netbuf& data) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  from_peer(*current.get(), "channel data", [&] { current->received_channel(channel, data); });
}

void plugin_list::plugins_handle_message(const std::string& text) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  const plugin_host_seams hooks = installed_plugin_host_seams();
  if (!hooks.handle_message) return;
  from_peer(*current.get(), "plugin message", [&] { hooks.handle_message(*current.get(), text); });
}

void plugin_list::forward_to_deskop(const std::string& text) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  from_peer(*current.get(), "forwarded command", [&] {
    if (text.rfind(k_forward_command, 0) == 0) {
      netbuf packet = netbuf::from_string(text.substr(sizeof(k_forward_command) - 1));
      std::string target;
      vexa_packet<std::string>::pop(packet, target);
      current->deliver(target, packet);
      return;
    }
    netbuf packet = netbuf::from_string(text);
    vexa_packet<unsigned long long>::push(packet, text.size());
    current->deliver("desktop", packet);
  });
}

void plugin_list::forward_to_sysinfo(const std::string& packet) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  from_peer(*current.get(), "forwarded command", [&] { current->deliver("sysinfo", netbuf::from_string(packet)); });
}

void plugin_list::forward_to_sysinfo_init(const std::string& text) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  vexa::start_call(get_executor(POOL_PLUGINS), [current, text] {
    if (current->connect_socket("sysinfo", k_sysinfo_channel) == 0) current->link("sysinfo");
    netbuf packet = netbuf::from_string(text);
    vexa_packet<std::string>::push(packet, "init");
    current->deliver("sysinfo", packet);
    return true;
  });
}

void plugin_list::remote_call(const std::string& text) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  from_peer(*current.get(), "remote call", [&] { remote_call_received(*current.get(), text); });
}

void plugin_list::invoke_callback(const std::string& name, const netbuf& payload) {
  invoke(*program().get(), name, payload);
}

void plugin_list::reconnecting_session() {
  vexa_abi::refc_obj<session_program_ifc_imp> old = program();
  const vexa_abi::refc_obj<session_program_ifc_imp> fresh = make_program(old->state_path(), old->client_flag());
  try {
    old->clear();
  } catch (...) {
  }
  old.reset();
  // Only now: the old program held the same paths until it cleared.
  fresh->proxy_handlers(true);
  {
    const vexa::rec_lock hold(mutex_);
    program_ = fresh;
  }
  configuration_simple(fresh->state_path())->set_value("plugins", quorjson::element());
  try {
    const vexa::object<vexa::rptSafeChannel> reliable = session_.copy_safe_channel();
    reliable->send(k_session_message_code, netbuf::from_string(std::string("version ") + lumvar_version()));
  } catch (...) {
  }
  query_server_plugins();
}

void plugin_list::reconnected() {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  try {
    if (g_direct_call.enabled()) {
      recording_resend(*current.get());
    } else {
      invoke(*current.get(), "rec.resend", netbuf());
    }
  } catch (...) {
  }
  try {
    current->audit_records().resend();
  } catch (...) {
  }
}

void plugin_list::clear() {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  const vexa::errlog log(current->log_id().c_str());
  try {
    current->clear();
  } catch (...) {
    const std::string text = exception_text(std::current_exception(), "");
    log.log(text.empty() ? std::string("bug in common: NA line: 2439")
                         : vexa::fmt("bug in common: %2% line: %1%").add("2439").add(text).str());
    throw;
  }
}

void plugin_list::plugins_prepare_download(const vexa::refc_obj<plugin_def>& definition) {
  const vexa_abi::refc_obj<session_program_ifc_imp> current = program();
  vexa::start_call(get_executor(POOL_PLUGINS), [current, definition] {
    if (!current->closed()) loading::download_ended(*current.get(), definition);
    return true;
  });
}

void install_plugin_list() {
  install_session_plugins_factory([](session& owner) { return std::make_unique<plugin_list>(owner); });
}

}  // namespace quor_lumvar
