#include "port_forward/port_forward_plugin.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/text/encoding.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/item.h"
#include "port_forward/peer_messages.h"
#include "port_forward/rules.h"
#include "rule_fields.h"
#include "tunnel_core.h"

namespace quor_port_forward {
namespace {

const flag::item g_default_ssh_schema("2018-10-17 QUORLUMVAR-5171 set default ssh schema", false);

constexpr int32_t k_protocol_version = 2;
constexpr const char k_launcher[] = "quor_url_launcher";
constexpr const char k_standard_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Numbers the commands pages write, across all sessions of the process.
std::atomic<int64_t> g_command_numbers{0};
// Numbers the sockets' log prefixes.
std::atomic<int32_t> g_socket_names{0};
// Off only through the test seam.
std::atomic<bool> g_announce_acks{true};

// 1 unless the request says otherwise.
long long included(const quorjson::element& request, const char* key) {
  const quorjson::element* value = request.c_get(key);
  const long long* n = value ? value->c_number() : nullptr;
  return n ? *n : 1;
}

setting_reader settings_of(const plugin_abi::state_ref& node) {
  return [node](const std::string& name) {
    node.settings_init();
    return node.settings_get_string(name);
  };
}

// The URL launcher installed beside the program, else the one on PATH.
std::string launcher_path() {
  const std::string exe = vexa::get_exe_path();
  const size_t slash = exe.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = exe.substr(0, slash + 1) + k_launcher;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return k_launcher;
}

// The root node's handlers: the saved rules of any computer and the
// resolution of a request against the program's settings.
class root_commands final : public plugin::state_callback_proxy {
public:
  explicit root_commands(plugin_abi::state_ref root) : root_(std::move(root)) {}

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    if (name == "schema") return resolve_rule(settings_of(root_), argument);
    if (name == "list") {
      const quorjson::element* id = argument.c_get("co_id");
      return list_rules(id ? id->to_stdstring() : "", settings_of(root_), included(argument, "ssh") == 1,
                        included(argument, "rdp") == 1);
    }
    throw vexa::exception::function("handle_callback");
  }

private:
  const plugin_abi::state_ref root_;
};

// A session's handlers: pages start and stop tunnels by writing commands
// that the session's tunnel core picks up.
class session_commands final : public plugin::state_callback_proxy {
public:
  explicit session_commands(plugin_abi::state_ref program_node) : program_node_(std::move(program_node)) {}

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    const std::string n = std::to_string(++g_command_numbers);
    if (name == "start") {
      quorjson::element command = argument;
      if (!command.c_object()) command.make_object();
      command["show_error"].make_string() = "message.async";
      plugin::state_set(m_node, "start.cmd_" + n, command);
      return number_value(1);
    }
    if (name == "stop") {
      plugin::state_set(m_node, "stop.cmd_" + n, argument);
      return number_value(1);
    }
    if (name == "list") {
      program_node_.settings_init();
      return list_rules(computer_id(program_node_), settings_of(program_node_), included(argument, "ssh") == 1,
                        included(argument, "rdp") == 1);
    }
    if (name == "schema") return resolve_rule(settings_of(program_node_), argument);
    throw vexa::exception::function("handle_callback");
  }

private:
  const plugin_abi::state_ref program_node_;
};

// Runs the commands pages write below the session's node.
class cmds_notify final : public plugin_abi::state_notify_ifc {
public:
  explicit cmds_notify(vexa::refc_obj<common> core) : core_(std::move(core)) { ++g_commands_count; }
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override {
    core_->post([](common& core) { core.run_commands(); });
  }

private:
  ~cmds_notify() { --g_commands_count; }
  std::atomic<int32_t> refs_{0};
  const vexa::refc_obj<common> core_;
};

// One plug-in socket between the peers, owning the tunnel core.
class port_forward_socket final : public plugin_abi::socket_sink {
public:
  port_forward_socket(plugin_abi::socket_trans* transport, plugin_abi::session_program_ifc* program)
      : name_("PF." + std::to_string(g_socket_names++) + " "),
        core_(new common(transport, program, name_, program->is_desk())) {
    ++g_socket_count;
  }

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  void start() override;
  void stop() override;
  void reserved() override {}
  int32_t received(void* buffer) override {
    netbuf packet(buffer, true);
    try {
      receive(packet);
    } catch (...) {
    }
    return 0;
  }
  // The plug-in has no legacy form.
  int32_t local_message(void*) override { return 0; }

private:
  ~port_forward_socket() { --g_socket_count; }

  vexa::refc_obj<common> core() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return core_;
  }
  void receive(netbuf& packet);
  void start_();
  // A permission of this side's settings: only the exact text "true".
  static bool allowed(const plugin_abi::state_ref& node, const char* name) {
    return node.settings_get_string(name) == "true";
  }

  std::atomic<int32_t> refs_{0};
  const std::string name_;
  std::mutex mutex_;
  vexa::refc_obj<common> core_;  // mutex_, until the release task
  vexa::fut<bool> ready_;
  vexa_abi::refc_obj<cmds_notify> watcher_;  // the core's executor
};

void port_forward_socket::start() {
  const vexa::refc_obj<common> held = core();
  if (g_announce_acks) {
    netbuf use_acks;
    vexa_packet<std::string>::push(use_acks, "use_acks");
    held->send(use_acks);
  }
  if (held->desk) {
    const plugin_abi::state_ref node = held->program_node();
    held->listen = allowed(node, "port_forward.listen");
    held->connect = allowed(node, "port_forward.connect");
    held->allow_remote_address = allowed(node, "port_forward.allow_remote_address");
    netbuf ready;
    vexa_packet<bool>::push(ready, held->listen);
    vexa_packet<bool>::push(ready, held->connect);
    vexa_packet<bool>::push(ready, held->allow_remote_address);
    vexa_packet<std::string>::push(ready, "ready");
    held->send(ready);
    ready_.set(true);
  }
  const vexa_abi::refc_obj<port_forward_socket> self(this);
  ready_.then(vexa::executor::immediate(), vexa::runnable_of([self, held] {
                if (self->ready_.status() != vexa::fut_set) return;
                held->post([self](common&) { self->start_(); });
              }));
}

void port_forward_socket::start_() {
  const vexa::refc_obj<common> held = core();
  if (!held || held->released()) return;
  held->log.log("connected_and_running");
  const plugin_abi::state_ref node = held->program_node();
  const std::string show_error = held->desk ? "message.async" : "";
  const quorjson::element options = node.get("app_on.connect.port_forward");
  if (const auto* entries = options.c_object()) {
    for (const auto& [key, value] : *entries) {
      const std::string* text = value.c_string();
      if (!text) continue;
      const bool is_url = key.rfind("add_url", 0) == 0;
      if (!is_url && key.rfind("add_rule", 0) != 0) continue;
      const char* failure = is_url ? "cannot add url: %1%" : "cannot add rule: %1%";
      try {
        quorjson::element rule;
        if (is_url) {
          rule["url"].make_string() = *text;
        } else {
          std::string decoded = *text;
          xstd::decode_base64(decoded, k_standard_base64);
          quorjson::element::parse_json(rule, decoded.data(), static_cast<int32_t>(decoded.size()));
        }
        if (!held->add_listener(std::move(rule), show_error, !is_url))
          held->log.log(log_line(failure, "the listener did not start"));
      } catch (const vexa::exception& error) {
        held->log.log(log_line(failure, error.description()));
      }
    }
  }
  const vexa_abi::refc_obj<cmds_notify> watcher(new cmds_notify(held));
  held->state().notify_add("start", watcher.raw(), true);
  held->state().notify_add("stop", watcher.raw(), true);
  watcher_ = watcher;
}

void port_forward_socket::receive(netbuf& packet) {
  const vexa::refc_obj<common> held = core();
  if (!held) return;
  peer_message message = read_peer_message(packet);
  const std::string& command = message.command;
  if (command == "use_acks") {
    held->peer_uses_acks = true;
  } else if (command == "ready") {
    if (held->desk) return;
    // The desk's connects are this side's listeners and the other way
    // round; this side's own settings can only narrow what the desk allows.
    const plugin_abi::state_ref node = held->program_node();
    held->allow_remote_address = message.allow_remote_address && allowed(node, "port_forward.allow_remote_address");
    held->listen = message.connect && allowed(node, "port_forward.listen");
    held->connect = message.listen && allowed(node, "port_forward.connect");
    if (ready_.status() == vexa::fut_pending) ready_.set(true);
  } else if (command == "r") {
    held->relay(message.id, message.data);
  } else if (command == "a") {
    held->acknowledged(message.id, message.count);
  } else if (command == "close") {
    held->log.log(log_line("received %2% closed: %1%", message.reason, std::to_string(message.id)));
    held->close_connection(message.id, true);
  } else if (command == "connect") {
    held->connect_to(message.id, message.address, message.port);
  } else if (command == "start" && message.kind == "rule" && !held->desk) {
    quorjson::element rule = std::move(message.rule);
    if (rule.c_get("show_error")) rule.reset("show_error");
    held->post([rule](common& core) { core.add_listener(rule, "message.remote", true); });
  }
}

void port_forward_socket::stop() {
  if (ready_.status() == vexa::fut_pending) {
    try {
      ready_.set_exception(vexa::exception("release"));
    } catch (const vexa::exception&) {
    }
  }
  const vexa::refc_obj<common> held = core();
  if (!held) return;
  held->stop();
  const vexa_abi::refc_obj<port_forward_socket> self(this);
  held->post([self](common& core) {
    core.log.log("releasing ...");
    if (self->watcher_) {
      core.state().notify_remove("start", self->watcher_.raw());
      core.state().notify_remove("stop", self->watcher_.raw());
      // Commands already posted run before the watcher goes.
      core.post([watcher = std::move(self->watcher_)](common&) {});
    }
    const std::lock_guard<std::mutex> hold(self->mutex_);
    self->core_.reset();
  });
}

class port_forward_session final : public plugin_abi::session_plugin_ifc {
public:
  explicit port_forward_session(plugin_abi::session_program_ifc* program) : program_(program) {
    ++g_session_count;
    const std::string empty;
    const plugin_abi::state_ref node(program->state(xapi_in<std::string>::local(), &empty));
    commands_ = vexa::refc_obj<session_commands>(new session_commands(node));
    commands_->m_node.reset(node.child("port_forward"));
    for (const char* name : {"start", "stop", "list", "schema"}) commands_->state_callback_add(name);
  }

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 2; }
  void release_session() override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      program_.reset();
    }
    commands_->state_callback_clear();
  }
  int32_t plugin_version() override { return k_protocol_version; }
  bool remote_version(int32_t version) override { return version == k_protocol_version; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!program_) return nullptr;
    return new port_forward_socket(transport, program_.raw());
  }
  void session_started() override {}

private:
  ~port_forward_session() { --g_session_count; }

  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  vexa::refc_obj<session_commands> commands_;
};

}  // namespace

void register_port_forward_plugin() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr) throw vexa::exception::function("register_port_forward_plugin");
  host->register_counter("port_forward_socket_count", &g_socket_count);
  host->register_counter("port_forward_session_count", &g_session_count);
  host->register_counter("port_forward_commands_count", &g_commands_count);
  host->register_counter("port_forward_common_counter", &g_common_counter);
  host->register_counter("port_forward_weak_counter", &g_weak_counter);
  host->register_counter("port_forward_connection_counter", &g_connection_counter);
  host->register_counter("port_forward_connector_counter", &g_connector_counter);
  host->register_plugin("port_forward", &create_session, &info_packet);

  const plugin_abi::state_ref root(host->root_state());
  static root_commands* const commands = [&root] {
    auto* made = new root_commands(root);  // answers for the life of the process
    made->refc_add();
    made->m_node.reset(root.child("port_forward"));
    made->state_callback_add("list");
    made->state_callback_add("schema");
    return made;
  }();
  (void)commands;
  root.settings_init();
  if (g_default_ssh_schema.enabled()) {
    quorjson::element schema;
    schema.make_string() = launcher_path() + " -W -n \"ssh://{USER}@localhost:{PORT}\"";
    root.settings_set("port_forward.ssh_schema", schema, plugin_abi::settings_origin::Binary);
  }
}

const char* info_packet(int32_t* length) {
  static const std::string packet = [] {
    std::string build;
    for (const char* const* entry = quor_lumvar::version_info(); *entry; entry += 2) {
      if (std::string(entry[0]) == "buildcmd") build = entry[1];
    }
    static const char descriptor[] = R"({
      "features_root": "lumvar_v2",
      "info": {"name": "port_forward", "visible_name": "Port Forward", "version": "4.4.2234.2",
               "interface": "126", "release": "2023-01-11", "features_root": "lumvar_v2"},
      "features": {
        "connect": {"type": "permission", "text": "Allow desk to perform connects", "default": "true"},
        "listen": {"type": "permission", "text": "Allow desk to accept connections", "default": "true"},
        "allow_remote_address": {"type": "permission",
                                 "text": "Allow accept from and connect to remote hosts not just localhost",
                                 "default": "true"}},
      "settings": {
        "rdp_schema": {"type": "text", "text": "Default rdp schema", "default": "rdp://localhost:{PORT}"},
        "ssh_schema": {"type": "text", "text": "Default ssh schema", "default": "ssh://localhost:{PORT}"},
        "connect_filter": {"type": "text", "text": "Allowed connect filter", "default": "allow_all",
                           "cmd": {"on": "connect"}},
        "listen_filter": {"type": "text", "text": "Allowed listen filter", "default": "allow_all",
                          "cmd": {"on": "connect"}}}})";
    quorjson::element info;
    quorjson::element::parse_json(info, descriptor, static_cast<int32_t>(sizeof descriptor - 1));
    info["info.build"].make_string() = build;
    netbuf out;
    info.push(out);
    return out.to_string();
  }();
  *length = static_cast<int32_t>(packet.size());
  return packet.data();
}

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
  return new port_forward_session(program);
}

void set_announce_acks_for_testing(bool announce) { g_announce_acks = announce; }

}  // namespace quor_port_forward
