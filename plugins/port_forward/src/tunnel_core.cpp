#include "tunnel_core.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/net/access_filter.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/item.h"
#include "port_forward/connect_check.h"
#include "port_forward/rules.h"
#include "rule_fields.h"

namespace quor_port_forward {

std::atomic<int32_t> g_socket_count{0};
std::atomic<int32_t> g_session_count{0};
std::atomic<int32_t> g_commands_count{0};
std::atomic<int32_t> g_common_counter{0};
std::atomic<int32_t> g_weak_counter{0};
std::atomic<int32_t> g_connection_counter{0};
std::atomic<int32_t> g_connector_counter{0};

namespace {

const flag::item g_expose_tunnels("2018-09-28 QUORLUMVAR-5149 expose active tunnels in state", false);
const flag::item g_hash_v2("2018-10-04 QUORLUMVAR-5149 fix tunnel hash v2", false);
const flag::item g_listen_rule_on_accept(
    "2018-09-10 QUORLUMVAR-5133 check listen rule only when accepting new connection", false);

// Rule names are unique in the process, so that the state of a stopped
// listener is never taken for a new one's.
std::atomic<int32_t> g_rule_names{0};

// The two built-in tunnels are offered anyway and never saved.
constexpr const char* k_builtin_rules[] = {R"({"url":"rdp://localhost:3389"})", R"({"url":"ssh://localhost:22"})"};

void drop(quorjson::element& object, const char* key) {
  if (object.c_get(key)) object.reset(key);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string translated(const std::string& source) {
  return plugin::get_translator()->translate("port_forward", source.c_str());
}

setting_reader settings_of(const plugin_abi::state_ref& node) {
  return [node](const std::string& name) { return node.settings_get_string(name); };
}

}  // namespace

std::string computer_id(const plugin_abi::state_ref& program_node) {
  const quorjson::element kept = program_node.get("kwel_co_id");
  const std::string* id = kept.c_string();
  if (id && !id->empty()) return *id;
  std::string host;
  const quorjson::element found = program_node.get("sysinfo.simple.host");
  quorjson::simplify(&found, host);
  return host;
}

// --- the core

common::common(plugin_abi::socket_trans* transport, plugin_abi::session_program_ifc* program,
               const std::string& core_name, bool is_desk)
    : desk(is_desk),
      name(core_name),
      log("port_forward", true, &name),
      weak_(new weak(this)),
      executor_(vexa::scheduler_pool()),
      transport_(transport),
      program_(program) {
  ++g_common_counter;
  const std::string path = "port_forward";
  state_.reset(program->state(xapi_in<std::string>::local(), &path));
}

common::~common() { --g_common_counter; }

plugin_abi::state_ref common::program_node() const {
  const std::string empty;
  const plugin_abi::state_ref node(program_->state(xapi_in<std::string>::local(), &empty));
  node.settings_init();
  return node;
}

std::string common::setting(const std::string& setting_name) const {
  return program_node().settings_get_string(setting_name);
}

bool common::released() {
  const vexa::rec_lock hold(mutex);
  return released_;
}

void common::post(std::function<void(common&)> work) {
  const vexa::refc_obj<common> self(this);
  executor_.execute(vexa::runnable_of([self, work = std::move(work)] {
    try {
      work(*self);
    } catch (const vexa::exception& error) {
      self->log.log(log_line("task failed: %1%", error.description()));
    }
  }));
}

void common::send(netbuf& packet) {
  if (sending_) transport_->send(packet.get_ptr());
}

void common::chat_append(const std::map<std::string, std::string>& line) {
  program_->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
}

// --- listeners

bool common::add_listener(quorjson::element rule, const std::string& show_error_handler, bool url_required) {
  log.log(log_line("starting new listener: %1% (err cmd:%2%)", rule.to_javascript(), show_error_handler));
  const std::string rule_name = "r_" + std::to_string(++g_rule_names);
  int32_t stop_on_close = 0;
  std::string via;
  try {
    return start_listener(rule, rule_name, url_required, stop_on_close, via);
  } catch (const vexa::exception& error) {
    log.log(log_line("error: %1%", error.description()));
    post_stop_listening(rule_name, "start error");
    if (stop_on_close == 1) post_stop_session();
    if (!show_error_handler.empty()) show_error(show_error_handler, error.description(), via);
    return false;
  }
}

bool common::start_listener(quorjson::element& rule, const std::string& rule_name, bool url_required,
                            int32_t& stop_on_close, std::string& via) {
  const plugin_abi::state_ref node = program_node();
  if (!rule.c_object()) rule.make_object();
  for (const char* key : {"schema", "addr", "port"}) drop(rule, key);
  if (g_expose_tunnels.enabled() && !g_hash_v2.enabled()) drop(rule, "hash");
  if (!listen) {
    log.log("listen is disabled");
    throw vexa::exception("listen is disabled");
  }
  if (const long long* value = number_at(rule, "stop_on_close")) stop_on_close = static_cast<int32_t>(*value);
  via = text_at(rule, "via");
  const long long* no_write = number_at(rule, "no_write");
  const bool saved = no_write == nullptr || *no_write == 0;
  if (!rule.c_get("url") && url_required) throw vexa::exception("only url commands are allowed");
  std::string hash;
  if (!g_hash_v2.enabled()) hash = old_rule_hash(rule);

  if (const quorjson::element* url = rule.c_get("url")) {
    const std::string url_text = url->to_stdstring();
    quorjson::element resolved = resolve_rule(settings_of(node), rule);
    const quorjson::element* remote = rule.c_get("remote");
    const quorjson::element* local = rule.c_get("local");
    if (remote && local) {
      const quorjson::element* resolved_remote = resolved.c_get("remote");
      const quorjson::element* resolved_local = resolved.c_get("local");
      if (!resolved_remote || !resolved_local || !remote->equal(*resolved_remote) || !local->equal(*resolved_local))
        throw vexa::exception("url is different to remote and local arguments");
    }
    rule = std::move(resolved);
    log.log(log_line("overriding with: %1% url: %2%", rule.to_javascript(), url_text));
  }

  const quorjson::element* remote = rule.c_get("remote");
  if (!remote) throw vexa::exception("missing remote parameter");
  const long long* remote_port = number_at(*remote, "port");
  if (!remote_port || *remote_port < 0 || *remote_port > 65535) throw vexa::exception("invalid remote port");
  std::string remote_address = text_at(*remote, "addr");
  if (!remote->c_get("addr")) remote_address = "localhost";
  else if (remote_address.empty()) throw vexa::exception("invalid remote address");
  remote_address = connect_address(remote_address);
  log.log(log_line("remote address: %1%(%2%)", remote_address, std::to_string(*remote_port)));

  std::string local_address = "localhost";
  long long local_port = 0;
  std::vector<std::string> program;
  const quorjson::element* local = rule.c_get("local");
  if (local) {
    if (const long long* port = number_at(*local, "port")) {
      if (*port > 65535) throw vexa::exception("invalid local port");
      local_port = *port;
    }
    if (const quorjson::element* execute = local->c_get("execute")) {
      if (const auto* texts = execute->c_array()) {
        for (const quorjson::element& item : *texts) {
          bool is_text = false;
          std::string part = item.to_stdstring(&is_text);
          if (is_text) program.push_back(std::move(part));
        }
      }
    }
  }
  log.log(log_line("listen local address: %1%(%2%)", local_address, std::to_string(local_port)));

  long long watch = 0;
  int64_t times = -1;
  if (!program.empty()) {
    if (local->c_get("addr")) throw vexa::exception("cannot define local address with execute");
    const long long* watch_value = number_at(rule, "watch_execute");
    watch = watch_value ? *watch_value : 1;
    std::string joined;
    for (const std::string& part : program) joined += (joined.empty() ? "" : ",") + part;
    log.log(log_line("using execute: %1% watch_execute: %2%", joined, std::to_string(watch)));
    bool has_port = false;
    for (const std::string& part : program) has_port = has_port || part.find("{PORT}") != std::string::npos;
    if (!has_port) throw vexa::exception("missing {PORT} parameter");
    if (watch != 1) times = 1;
  } else if (local && local->c_get("addr")) {
    local_address = text_at(*local, "addr");
    if (local_address == "any") local_address.clear();
    else if (local_address.empty()) throw vexa::exception("invalid local address");
  }
  if (!local_address.empty()) local_address = connect_address(local_address);

  if (rule.c_get("times")) {
    const long long* value = number_at(rule, "times");
    if (!value || *value <= 0) throw vexa::exception("invalid times parameter");
    times = *value;
    log.log(log_line("using times: %1%", std::to_string(times)));
  }
  if (!allow_remote_address && (local_address != "localhost" || remote_address != "localhost")) {
    log.log("remote address is disabled");
    throw vexa::exception("only localhost address is allowed");
  }
  if (!g_listen_rule_on_accept.enabled() &&
      !listen_filter_passes(local_address, static_cast<int>(local_port), remote_address,
                            static_cast<int>(*remote_port))) {
    log.log("listen filters dont match");
    throw vexa::exception("listen filter error");
  }

  const quorjson::element basis = rule_hash_basis(rule);
  if (g_hash_v2.enabled()) hash = rule_hash(basis);
  const vexa::refc_obj<connector> handler(new connector(vexa::refc_obj<common>(this), 0, times, rule_name, hash, {},
                                                        {remote_address, static_cast<int>(*remote_port)}));
  const vexa::refc_obj<vexa::i_tcp_listener> listener =
      vexa::tcp_bind_staged::create(static_cast<int>(local_port), local_address)->start(handler);
  if (stop_on_close == 1) {
    if (watch == 1) log.log("stop session when exe goes out");
    else handler->set_stop_on_close();
  }

  if (saved) {
    quorjson::element stored = rule;
    if (!g_hash_v2.enabled()) {
      for (const char* key : {"listen_ports", "show_error", "no_write"}) drop(rule, key);
      if (const quorjson::element* url = rule.c_get("url")) {
        quorjson::element reduced;
        reduced["url"] = *url;
        rule = std::move(reduced);
      }
      stored = rule;
    }
    const std::string content = g_hash_v2.enabled() ? basis.to_javascript() : stored.to_javascript();
    bool builtin = false;
    for (const char* text : k_builtin_rules) builtin = builtin || content == text;
    const std::string id = computer_id(node);
    if (!builtin && !id.empty()) {
      log.log("saving rule for later use");
      const saved_rule entry = saved_rule_for(id, stored);
      xstd::set_config_string_ex(xstd::storage_user, std::string(k_saved_rules_key) + "\\" + entry.name, entry.content,
                                 xstd::storage_file);
    }
  }

  std::vector<vexa::tcp_port_type> ports;
  listener->get_port_type(ports);
  std::string ports_text;
  int listening_port = 0;
  for (const vexa::tcp_port_type& port : ports) {
    ports_text += (ports_text.empty() ? "ipv" : ",ipv") + std::string(port.is_ipv4 ? "4" : "6") + ":" +
                  std::to_string(port.port);
    if (port.is_ipv4 && listening_port == 0) listening_port = port.port;
  }

  if (!program.empty()) {
    for (std::string& part : program) replace_all(part, "{PORT}", std::to_string(listening_port));
    const vexa::fut<bool> started =
        start_program(vexa::refc_obj<common>(this), program, watch != 0, rule_name, stop_on_close == 1);
    started.sync();
    started.get();
  }

  rule["listen_ports"].make_string() = ports_text;
  if (g_expose_tunnels.enabled()) rule["hash"].make_string() = hash;
  {
    // A listener entered after the socket's stop would keep the core, and
    // itself, alive for good.
    const vexa::rec_lock hold(mutex);
    if (released_) throw vexa::exception("released");
    listeners_[rule_name] = listener;
  }
  log.log(log_line("started listening: %1%", rule_name));
  std::string message = translated("[output=html]started listening on port <_arg _T=\"port\">__port__</_arg>");
  replace_all(message, "__port__", std::to_string(listening_port));
  log.log(log_line("listener started on: %1%", ports_text));
  chat_append({{"text", message}, {"header", "simple"}, {"translate", "true"}});
  plugin::state_set(state_, "rules." + rule_name, rule);
  return true;
}

void common::show_error(const std::string& handler, const std::string& error, const std::string& via) {
  const std::string shown = translated("[output=html]" + error);
  std::string message =
      via.empty() ? translated("[output=html]Failed to create tunnel.<br/>System reported the following error: "
                               "<_arg _T=\"description\">%1%</_arg>")
                  : translated("[output=html]Failed to connect via <_arg _T=\"via\">%2%</_arg>.<br/>System reported "
                               "the following error: <_arg _T=\"description\">%1%</_arg>");
  replace_all(message, "%2%", via);
  replace_all(message, "%1%", shown);
  quorjson::element box;
  box["text"].make_string() = message;
  box["title"].make_string() = translated("[]Tunnel");
  program_node().call(handler, box);
}

bool common::listen_filter_passes(const std::string& address, int port, const std::string& remote_address,
                                  int remote_port) const {
  const std::string filter = setting("port_forward.listen_filter");
  if (filter.empty()) return true;
  log.log("checking listen rule ...");
  const auto loopback = [](const std::string& text) {
    return connect_address(text) == "localhost" ? std::string("127.0.0.1") : text;
  };
  const std::map<std::string, std::string> attributes = {{"IP", loopback(address)},
                                                         {"port", std::to_string(port)},
                                                         {"remote_IP", loopback(remote_address)},
                                                         {"remote_port", std::to_string(remote_port)}};
  return vexa::check_custom_filters(attributes, connect_filter_terms(filter), false);
}

void common::stop_listening(const std::string& rule_name, const std::string& reason) {
  vexa::refc_obj<vexa::i_tcp_listener> listener;
  {
    const vexa::rec_lock hold(mutex);
    const auto found = listeners_.find(rule_name);
    if (found != listeners_.end()) {
      listener = std::move(found->second);
      listeners_.erase(found);
    }
  }
  log.log(log_line("stopped listening %1% reason: %2% first: %3% ", rule_name, reason, listener ? "1" : "0"));
  const std::string key = "rules." + rule_name;
  state_.ifc()->clear(xapi_in<std::string>::local(), &key);
}

void common::post_stop_listening(const std::string& rule_name, const std::string& reason) {
  post([rule_name, reason](common& core) { core.stop_listening(rule_name, reason); });
}

void common::stop_session() {
  {
    const vexa::rec_lock hold(mutex);
    if (stop_requested_) return;
    stop_requested_ = true;
  }
  log.log("stopping session");
  program_node().call("stop", number_value(1));
}

void common::post_stop_session() {
  post([](common& core) { core.stop_session(); });
}

void common::run_commands() {
  for (const char* kind : {"start", "stop"}) {
    const quorjson::element pending = state_.get(kind);
    const auto* entries = pending.c_object();
    if (!entries) {
      if (!pending.is_null()) state_.ifc()->clear(xapi_in<std::string>::local(), &kind);
      continue;
    }
    for (const auto& [key, entry] : *entries) {
      // Each command goes on its own, so that one written meanwhile stays.
      const std::string path = std::string(kind) + "." + key;
      state_.ifc()->clear(xapi_in<std::string>::local(), &path);
      if (kind[2] == 'a') {
        if (!entry.c_object()) continue;
        quorjson::element rule = entry;
        const std::string handler = text_at(rule, "show_error");
        drop(rule, "show_error");
        add_listener(std::move(rule), handler, false);
        continue;
      }
      const std::string* target = entry.c_string();
      if (!target) continue;
      if (target->rfind("r_", 0) == 0) {
        stop_listening(*target, "command stop");
      } else if (target->rfind("c_", 0) == 0) {
        uint64_t id = 0;
        const char* first = target->data() + 2;
        const char* last = target->data() + target->size();
        const auto [end, error] = std::from_chars(first, last, id);
        if (error == std::errc() && end == last && first != last) close_connection(id, false);
      }
    }
  }
}

// --- the socket's stop

void common::stop() {
  {
    const vexa::rec_lock hold(mutex);
    released_ = true;
    stop_requested_ = true;
  }
  // The host's sending end is held, but it takes nothing once the socket
  // stopped. No lock is held across a send: the host's send takes the
  // library lock, under which the host also calls this plug-in.
  sending_ = false;
  weak_->clear();
  for (;;) {
    std::map<uint64_t, vexa::refc_obj<pf_packets>> queues;
    std::map<uint64_t, vexa::refc_obj<pf_transport>> transports;
    std::map<std::string, vexa::refc_obj<vexa::i_tcp_listener>> listeners;
    std::map<uint64_t, vexa::refc_obj<vexa::i_netmt_transport>> closing;
    {
      const vexa::rec_lock hold(mutex);
      queues.swap(ack_queues_);
      transports.swap(transports_);
      listeners.swap(listeners_);
      closing.swap(closing_);
    }
    if (queues.empty() && transports.empty() && listeners.empty() && closing.empty()) return;
    for (auto& [id, queue] : queues) queue->acknowledge(std::numeric_limits<uint64_t>::max());
    for (auto& [id, relayed] : transports) {
      vexa::refc_obj<vexa::i_netmt_transport> local;
      {
        const vexa::rec_lock hold(mutex);
        local = relayed->local;
      }
      if (local) local->disconnect();
      set_connection_status(id, "");
    }
    for (auto& [id, local] : closing) local->disconnect();
    for (auto& [rule_name, listener] : listeners) post_stop_listening(rule_name, "clear");
  }
}

// --- the weak handle

common::weak::weak(common* core) : core_(core) { ++g_weak_counter; }

common::weak::~weak() { --g_weak_counter; }

vexa::refc_obj<common> common::weak::lock() {
  const vexa::rec_lock hold(mutex_);
  return core_;
}

void common::weak::clear() {
  vexa::refc_obj<common> core;
  {
    const vexa::rec_lock hold(mutex_);
    core = std::move(core_);
  }
}

}  // namespace quor_port_forward
