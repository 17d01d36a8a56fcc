#include "common/plugin-host/plugin_negotiation.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "../texts/exception_text.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_records.h"
#include "common/plugin-host/session_program.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"

namespace quor_lumvar::negotiation {

namespace {

using plugin_ref = vexa_abi::refc_obj<plugin_abi::session_plugin_ifc>;
using channel_map = std::map<std::string, int32_t>;

constexpr char k_prefix[] = "module_plugin_";

plugin::plugin_register_ifc* plugin_registry() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr || host->version() < 9) return nullptr;
  return static_cast<plugin::plugin_register_ifc*>(host->query_api(plugin::k_plugin_register_api));
}

vexa::errlog program_log(session_program_ifc_imp& program) {
  return vexa::errlog("quorlumvar", true, &program.log_id());
}

void publish_status(session_program_ifc_imp& program, const std::string& name, const char* status) {
  configuration_simple(program.state_path())->set("plugins." + name + ".status", status);
}

void send(session_program_ifc_imp& program, const std::string& name, const netbuf& payload) {
  netbuf message = netbuf::from_string(k_prefix + name + " " + payload.to_string());
  program.send_reliable(message.get_ptr());
}

// Fields are read from the end until the count is reached or one does not
// parse; what was read until then is used.
template <class Record>
std::vector<Record> records_of(netbuf payload) {
  std::vector<Record> out;
  try {
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(payload, count);
    for (unsigned int i = 0; i < count; ++i) {
      Record record;
      vexa_packet<Record>::pop(payload, record);
      out.push_back(std::move(record));
    }
  } catch (const vexa::exception&) {
  }
  return out;
}

std::vector<std::string> names_of(netbuf payload) {
  std::vector<std::string> out;
  try {
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(payload, count);
    for (unsigned int i = 0; i < count; ++i) {
      std::string name;
      vexa_packet<std::string>::pop(payload, name);
      out.push_back(std::move(name));
    }
  } catch (const vexa::exception&) {
  }
  return out;
}

channel_map channels_of(netbuf payload) {
  channel_map out;
  try {
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(payload, count);
    for (unsigned int i = 0; i < count; ++i) {
      int channel = -1;
      std::string name;
      vexa_packet<int>::pop(payload, channel);
      vexa_packet<std::string>::pop(payload, name);
      out[name] = channel;
    }
  } catch (const vexa::exception&) {
  }
  return out;
}

netbuf channels_payload(const channel_map& channels) {
  netbuf out;
  for (const auto& [name, channel] : channels) {
    vexa_packet<std::string>::push(out, name);
    vexa_packet<int>::push(out, channel);
  }
  vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(channels.size()));
  return out;
}

// Records go out in descending name order, so that a reader popping from
// the end meets them ascending.
template <class Record>
netbuf records_payload(const std::vector<Record>& records) {
  netbuf out;
  for (auto it = records.rbegin(); it != records.rend(); ++it) vexa_packet<Record>::push(out, *it);
  vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(records.size()));
  return out;
}

plugin_ref plugin_of(session_program_ifc_imp& program, const std::string& name) {
  session_program_ifc_imp::plugin_record record;
  if (!program.record(name, record)) return {};
  return record.plugin;
}

// Loading a library and creating session objects run on the session pools:
// the loading pass on pool 2, the plug-in initialisation on pool 0.
void schedule_loading_and_init(session_program_ifc_imp& program) {
  const vexa_abi::refc_obj<session_program_ifc_imp> held(&program);
  const plugin_host_seams hooks = installed_plugin_host_seams();
  if (hooks.prepare_libraries) {
    vexa::start_call(get_executor(POOL_PLUGINS), [held, hooks] {
      if (!held->closed()) hooks.prepare_libraries(*held.get());
      return true;
    });
  }
  vexa::start_call(get_executor(POOL_SESSION), [held] {
    plugin_init(*held.get());
    return true;
  });
}

void handle_check(session_program_ifc_imp& program, const netbuf& payload) {
  const vexa::errlog log = program_log(program);
  log.log("==> check");
  std::set<std::string> listed;
  for (const std::string& name : names_of(payload)) listed.insert(program.plugin_of_channel(name));
  std::vector<std::string> disabled;
  for (const auto& [index, definition] : program.definitions()) {
    plugin_description description;
    program.with_definition(definition, [&](plugin_def& d) { description = d.m_def; });
    const auto name = description.find("name");
    const std::string plugin = name == description.end() ? std::string() : name->second;
    if (listed.count(plugin) != 0) continue;
    const std::set<std::string> used = plugin_def::channels(description);
    if (std::any_of(used.begin(), used.end(), [&](const std::string& c) { return listed.count(c) != 0; })) continue;
    log.log_fmt_s("disabling plugin %1%", plugin_def::get_full_name(description));
    program.disable_definition(index);
    disabled.push_back(plugin);
  }
  configuration_simple(program.state_path())->set_vector("plugins_invalid", disabled);
}

void handle_req(session_program_ifc_imp& program, const netbuf& payload) {
  const vexa::errlog log = program_log(program);
  log.log("==> req");
  const bool desk = program.is_desk();
  bool added = false;
  for (const plugin_req_struct& entry : records_of<plugin_req_struct>(payload)) {
    const std::string local = program.plugin_of_channel(entry.name);
    log.log(vexa::fmt("adding request channel: %1% (plugin:%3%) ver: %2%")
                .add(entry.name)
                .add(std::to_string(entry.version))
                .add(local)
                .str());
    program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
      const auto run = t.run_map.find(local);
      if (run == t.run_map.end() || !run->second) added = true;
      t.run_map[local] = true;
      t.socket_switches[entry.name] = true;
      t.socket_switches[local] = true;
      if (desk) {
        t.run_map[entry.name] = true;
        return;
      }
      const auto found = t.plugins.find(entry.name);
      if (found != t.plugins.end() && found->second.sink) {
        log.log(" plugin already loaded");
      } else {
        t.peer_versions[entry.name] = entry.version;
      }
    });
  }
  if (added) {
    schedule_loading_and_init(program);
  } else {
    update_pin_table(program);
  }
}

void handle_accept(session_program_ifc_imp& program, const netbuf& payload) {
  const vexa::errlog log = program_log(program);
  log.log("==> accept");
  channel_map given;
  for (const plugin_accept_struct& entry : records_of<plugin_accept_struct>(payload)) {
    program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
      log.log(vexa::fmt("acepted plugin:%1% (plugin:%4%) ok:%2% rver:%3%)")
                  .add(entry.name)
                  .add(entry.ok ? "1" : "0")
                  .add(std::to_string(entry.version))
                  .add(program.plugin_of_channel(entry.name))
                  .str());
      const auto found = t.plugins.find(entry.name);
      if (found != t.plugins.end() && found->second.sink) {
        log.log(" plugin already loaded");
        return;
      }
      if (found == t.plugins.end() || !found->second.plugin) {
        log.log(" no plugin");
        given[entry.name] = -1;
        return;
      }
      if (found->second.plugin->remote_version(entry.version) || entry.ok) {
        const int32_t channel = program.allocate_channel();
        given[entry.name] = channel;
        log.log_fmt_i("using chan (%1%)", channel);
      } else {
        given[entry.name] = -1;
      }
    });
  }
  for (auto& [name, channel] : given) {
    if (channel != -1 && program.connect_socket(name.c_str(), channel) != 0) channel = -1;
  }
  if (given.empty()) return;
  log.log("<== channels");
  send(program, "channels", channels_payload(given));
}

void handle_channels(session_program_ifc_imp& program, const std::string& name, const netbuf& payload) {
  const vexa::errlog log = program_log(program);
  log.log_fmt_s("==> %1%", name);
  const bool connect = name == "channels";
  std::vector<std::string> linked;
  for (const auto& [plugin, channel] : channels_of(payload)) {
    log.log(vexa::fmt("linking plugin %1% (%2%)").add(plugin).add(std::to_string(channel)).str());
    if (!plugin_of(program, plugin)) {
      log.log(" no plugin");
      continue;
    }
    if (connect && channel != -1 && program.connect_socket(plugin.c_str(), channel) != 0) {
      log.log("socket connect failed");
    }
    linked.push_back(plugin);
  }
  if (connect) send(program, "init_ok", payload);
  for (const std::string& plugin : linked) program.link(plugin);
}

void handle_down(session_program_ifc_imp& program, const netbuf& payload) {
  program_log(program).log("==> down");
  for (const auto& [plugin, channel] : channels_of(payload)) program.tear_down(plugin);
}

void handle_one(session_program_ifc_imp& program, const std::string& text) {
  if (program.closed()) return;
  const size_t blank = text.find(' ');
  const std::string name = text.substr(0, blank);
  const netbuf payload = netbuf::from_string(blank == std::string::npos ? std::string() : text.substr(blank + 1));
  if (name == "check") {
    handle_check(program, payload);
  } else if (name == "req") {
    handle_req(program, payload);
  } else if (name == "accept") {
    handle_accept(program, payload);
  } else if (name == "channels" || name == "init_ok") {
    handle_channels(program, name, payload);
  } else if (name == "down") {
    handle_down(program, payload);
  }
}

// Step 3 of the initialisation: features the session needs of the plug-in
// that the plug-in does not know are told to the server.
void check_features(session_program_ifc_imp& program, const std::string& name) {
  session* owner = program.owner();
  const vexa::refc_obj<configuration_i> node = configuration_simple(program.state_path());
  if (owner == nullptr || node->get("options.features").empty()) return;
  const vexa::errlog log = program_log(program);
  log.log(" checking features ...");
  const std::vector<std::string> listed = configuration_simple("")->get_vector("features." + name);
  const std::set<std::string> known(listed.begin(), listed.end());
  std::set<std::string> unknown;
  std::map<std::string, std::string> required;
  {
    const vexa::rec_lock hold(owner->m_lock);
    const auto found = owner->m_plugin_features.find(name);
    if (found != owner->m_plugin_features.end()) required = found->second;
  }
  for (const auto& [feature, value] : required) {
    if (known.count(feature) != 0) continue;
    log.log_fmt_s("unknown feature %1%", feature);
    unknown.insert(feature);
  }
  if (unknown.empty()) return;
  try {
    const vexa::object<quor::control_rpc> rpc = owner->control_rpc_ref();
    if (rpc) rpc->report_features(unknown);
  } catch (...) {
  }
}

void init_one(session_program_ifc_imp& program, const std::string& name, plugin_abi::session_plugin_factory factory) {
  const vexa::errlog log = program_log(program);
  bool skip = false;
  program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
    if (t.plugins.count(name) != 0) {
      log.log_fmt_s("plugin %1% already registered", name);
      skip = true;
      return;
    }
    // The empty record stays, so later passes report the name as
    // registered and never ask its factory.
    t.plugins[name];
    if (!t.allowed.empty() && t.allowed.count(name) == 0) {
      log.log_fmt_s("plugin %1% not allowed in this session", name);
      skip = true;
    }
  });
  if (skip) return;
  plugin_ref made;
  try {
    log.log_fmt_s("plugin init: %1%", name);
    made = plugin_ref(factory(&program));
    if (!made) throw vexa::exception("plugin_init");
    if (!program.set_plugin(name, made)) {
      log.log_fmt_s("plugin sip %1% is valid", name);
      made = plugin_ref();
      throw vexa::exception("plugin_init");
    }
    check_features(program, name);
    log.log(" initing ...");
    const int32_t version = made->plugin_version();
    if (version != 0) {
      log.log_fmt_i(" my_rver: %1%", version);
      program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) { t.plugins[name].request = true; });
    }
    if (program.proxied(name)) program.plugin_ready(name);
  } catch (...) {
    log.log_fmt_s(" error: %1%", exception_text(std::current_exception(), "na"));
    if (made) made->release_session();
  }
}

}  // namespace

void plugin_init(session_program_ifc_imp& program) {
  if (program.closed()) return;
  plugin::plugin_register_ifc* registry = plugin_registry();
  if (registry == nullptr) return;
  for (int32_t index = 0;; ++index) {
    std::string name;
    const plugin_abi::result_out name_out{[](void* user, void* buffer) {
                                            netbuf copy;
                                            copy.assign_from_ptr(buffer);
                                            *static_cast<std::string*>(user) = copy.to_string();
                                          },
                                          &name};
    const plugin_abi::session_plugin_factory factory = registry->plugin_at(index, name_out);
    if (factory == nullptr) break;
    init_one(program, name, factory);
  }
  update_pin_table(program);
}

void handle_message(session_program_ifc_imp& program, const std::string& text) {
  const vexa::errlog log = program_log(program);
  std::vector<std::string> taken;
  bool ready = false;
  program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
    if (!text.empty()) t.messages.push_back(text);
    if (!t.list_complete) {
      log.log("plugins not ready - delaying");
      return;
    }
    if (t.busy) return;
    t.busy = true;
    ready = true;
    taken.swap(t.messages);
  });
  if (!ready) return;
  for (;;) {
    try {
      for (const std::string& message : taken) handle_one(program, message);
    } catch (...) {
      log_bug(log, 1, std::current_exception());
      program.with_negotiation([](session_program_ifc_imp::negotiation_tables& t) { t.busy = false; });
      throw;
    }
    taken.clear();
    bool more = false;
    program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
      taken.swap(t.messages);
      more = !taken.empty();
      if (!more) t.busy = false;
    });
    if (!more) return;
  }
}

void handle_waiting_messages(session_program_ifc_imp& program) { handle_message(program, std::string()); }

void update_pin_table(session_program_ifc_imp& program) {
  if (program.closed() || program.owner() == nullptr || !program.owner()->copy_safe_channel()) return;
  const vexa::errlog log = program_log(program);
  log.log("update_pin_table");
  std::vector<plugin_req_struct> requests;
  std::vector<plugin_accept_struct> answers;
  std::vector<std::pair<std::string, plugin_ref>> starting;
  std::vector<std::pair<std::string, const char*>> states;
  program.with_negotiation([&](session_program_ifc_imp::negotiation_tables& t) {
    if (t.closed) return;
    for (auto& [name, record] : t.plugins) {
      if (record.sink) continue;
      if (!record.plugin) {
        log.log_fmt_s("sip %1% is null", name);
        continue;
      }
      if (record.started == 0) {
        record.started = 1;
        starting.emplace_back(name, record.plugin);
      }
      const auto peer = t.peer_versions.find(name);
      if (peer == t.peer_versions.end() && !record.request) continue;
      const auto switched = t.socket_switches.find(name);
      if (switched != t.socket_switches.end() && !switched->second) {
        log.log_fmt_s("sip %1% socket not enabled", name);
        continue;
      }
      record.request = false;
      t.socket_switches[name] = true;
      if (peer != t.peer_versions.end()) {
        const int32_t peer_version = peer->second;
        t.peer_versions.erase(peer);
        const plugin_accept_struct answer{name, record.plugin->plugin_version(),
                                          record.plugin->remote_version(peer_version)};
        log.log(vexa::fmt("accepting: %1% (rver:%3% ok: %2%)")
                    .add(name)
                    .add(answer.ok ? "1" : "0")
                    .add(std::to_string(peer_version))
                    .str());
        answers.push_back(answer);
        states.emplace_back(name, "accepted");
      } else {
        requests.push_back({name, record.plugin->plugin_version()});
        log.log_fmt_s("requesting: %1%", name);
        states.emplace_back(name, "requested");
      }
    }
  });
  for (const auto& [name, state] : states) publish_status(program, name, state);
  for (const auto& [name, plugin] : starting) {
    if (plugin->version() < 2) continue;
    log.log_fmt_s("starting: %1%", name);
    plugin->session_started();
  }
  if (!requests.empty()) {
    send(program, "req", records_payload(requests));
    log.log("sending requesting");
  }
  if (!answers.empty()) {
    send(program, "accept", records_payload(answers));
    log.log("sending accept");
  }
}

}  // namespace quor_lumvar::negotiation
