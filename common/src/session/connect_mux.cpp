#include "common/session/connect_mux.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/text/markup.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/auto-transport/connect_target.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"

namespace quor_lumvar {

namespace {

const flag::item g_history_records("2018-04-06 QUORLUMVAR-4988 simplify how session state transport is generated",
                                   true);
const flag::item g_georeconnect_ca("2022-07-20 LIB-1261 georeconnect ca", false);

// The relay's answer to the multiplexer request, in seconds.
constexpr int64_t k_reply_timeout_s = 5;
// Entries the connect history keeps.
constexpr int64_t k_history_size = 30;

std::atomic<int64_t> g_history_counter{0};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

quorjson::element text_element(const std::string& text) {
  quorjson::element e;
  e.make_string() = text;
  return e;
}

quorjson::element number_element(int64_t value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

// The RPC receiver of one multiplexer attempt: everything goes on to the
// session.
class forwarding_rpc_sink : public vexa::rpcWrapperSink {
public:
  explicit forwarding_rpc_sink(vexa::object<vexa::rpcWrapperSink> target) : target_(std::move(target)) {}
  void func(const netbuf& payload, const vexa::object<reply>& answer) override { target_->func(payload, answer); }
  void broken() override { target_->broken(); }
  void ping() override { target_->ping(); }

private:
  const vexa::object<vexa::rpcWrapperSink> target_;
};

}  // namespace

struct connect_mux::owner_link {
  std::mutex mutex;
  connect_mux* owner;
};

// Given to the multiplexer of a round that asks the relay for the service
// address: an address announced as served here becomes the session's
// target. The multiplexer may keep the sink after the connect is over; it
// then only forwards.
class connect_mux::address_query_sink : public vexa::rptSRMuxSink {
public:
  address_query_sink(std::shared_ptr<owner_link> link, vexa::refc_obj<vexa::rptSRMuxSink> forward)
      : link_(std::move(link)), forward_(std::move(forward)) {}

  void service_address(const std::string& address, const std::string& ports, int& service_here) override {
    if (service_here == 1) {
      const std::lock_guard<std::mutex> hold(link_->mutex);
      if (link_->owner) link_->owner->update_original(address, ports);
    }
    if (forward_) forward_->service_address(address, ports, service_here);
  }

private:
  const std::shared_ptr<owner_link> link_;
  const vexa::refc_obj<vexa::rptSRMuxSink> forward_;
};

// The connect history of one connect call. With the record flag on it is
// the record "transport.t_<n>" (n counts records in the process), else the
// array "transport". Secret parameters are left out of it. A record that
// was not closed as "ok" is closed as "failed" when the object goes.
class connect_mux::history {
public:
  explicit history(configuration_i& config) : config_(config) {}
  ~history() {
    try {
      if (number_ >= 0) close("failed");
    } catch (...) {
    }
  }
  history(const history&) = delete;
  history& operator=(const history&) = delete;

  void round(const std::map<std::string, std::string>& parameters, bool allow_georeconnect) {
    if (!g_history_records.enabled()) {
      quorjson::element entry = parameters_element(parameters);
      entry["time"] = number_element(vexa::absolute_time_t());
      entry["try"] = number_element(1);
      config_.set_value("transport[]", entry);
      return;
    }
    if (number_ < 0) {
      number_ = g_history_counter.fetch_add(1);
      started_ms_ = vexa::relative_time();
      config_.set_value(child("status"), text_element("connecting"));
      config_.set_value(child("start"), number_element(vexa::absolute_time_t()));
    }
    config_.set_value(child("georeconnect"), number_element(allow_georeconnect ? 1 : 0));
    config_.append(record(), safe(parameters));
  }

  void tries(int64_t count) {
    if (number_ >= 0) config_.set_value(child("tries"), number_element(count));
  }

  void succeeded(const std::map<std::string, std::string>& info) {
    if (!g_history_records.enabled()) {
      quorjson::element entry = parameters_element(info);
      entry["time"] = number_element(vexa::absolute_time_t());
      entry["done"] = number_element(1);
      config_.set_value("transport[]", entry);
      trim_array();
      return;
    }
    if (number_ < 0) return;
    config_.append(record(), safe(info));
    close("ok");
  }

private:
  std::string record() const { return "transport.t_" + std::to_string(number_); }
  std::string child(const char* name) const { return record() + "." + name; }

  static std::map<std::string, std::string> safe(const std::map<std::string, std::string>& parameters) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : parameters)
      if (!is_secret_parameter(key)) kept.emplace(key, value);
    return kept;
  }

  // Members of an object element, so any key stays inside the entry.
  static quorjson::element parameters_element(const std::map<std::string, std::string>& parameters) {
    quorjson::element entry;
    auto& members = entry.make_object();
    for (const auto& [key, value] : safe(parameters)) members[key] = text_element(value);
    return entry;
  }

  void close(const char* status) {
    const int64_t number = std::exchange(number_, -1);
    const std::string path = "transport.t_" + std::to_string(number);
    config_.set_value(path + ".ms", number_element(vexa::relative_time() - started_ms_));
    config_.set_value(path + ".status", text_element(status));
    if (config_.get_size("transport") <= k_history_size) return;
    for (int64_t old = number - k_history_size; old >= number - k_history_size - 2 && old >= 0; --old)
      config_.erase_value("transport.t_" + std::to_string(old));
  }

  void trim_array() {
    quorjson::element all;
    if (!config_.get_value("transport", all) || !all.c_array()) return;
    const auto& entries = *all.c_array();
    if (static_cast<int64_t>(entries.size()) <= k_history_size) return;
    quorjson::element kept;
    auto& items = kept.make_array();
    items.assign(entries.end() - k_history_size, entries.end());
    config_.set_value("transport", kept);
  }

  configuration_i& config_;
  int64_t number_ = -1;
  int64_t started_ms_ = 0;
};

connect_mux::connect_mux(std::string name, vexa::refc_obj<configuration_i> config, std::string& transport_memory,
                         bool allow_georeconnect, vexa::refc_obj<vexa::rptSRMuxSink> service_sink,
                         vexa::object<vexa::rpcWrapperSink> rpc_sink)
    : name_(std::move(name)),
      config_(std::move(config)),
      transport_memory_(transport_memory),
      allow_georeconnect_(allow_georeconnect),
      service_sink_(std::move(service_sink)),
      rpc_sink_(std::move(rpc_sink)),
      link_(std::make_shared<owner_link>()) {
  link_->owner = this;
}

connect_mux::~connect_mux() {
  const std::lock_guard<std::mutex> hold(link_->mutex);
  link_->owner = nullptr;
}

vexa::object<vexa::rptSRMux> connect_mux::mux() const { return mux_; }

std::string connect_mux::route() const {
  const std::lock_guard<std::mutex> hold(route_mutex_);
  return route_;
}

void connect_mux::append_report(void* self, std::string line) {
  auto* me = static_cast<connect_mux*>(self);
  const std::lock_guard<std::mutex> hold(me->route_mutex_);
  if (!me->route_.empty()) me->route_ += "\n";
  me->route_ += line;
}

void connect_mux::connect() {
  const vexa::errlog log("Quor Lumvar", true, &name_);
  history record(*config_);
  bool service_redirected = false;
  std::optional<vexa::rptMux::georeconnect> kept_georeconnect;
  int64_t tries = 0;

  for (;;) {
    std::map<std::string, std::string> parameters = config_->get_map("connect_params");
    log.log_fmt_s("in: %1%", masked_parameters(parameters));
    config_->erase_value("connect_params.hint");
    config_->erase_value("connect_params.clear_storage");
    const auto query = parameters.find("query_address");
    const bool address_query = query != parameters.end() && !query->second.empty() && !service_redirected;
    record.round(parameters, allow_georeconnect_);
    if (parameters.count("clear_storage")) transport_memory_.clear();
    if (g_georeconnect_ca.enabled() && kept_georeconnect) kept_georeconnect->move_into_params(parameters);

    try {
      vexa::AutoTransport selector(parameters, transport_memory_, vexa::qexecutor{}, name_);
      selector.set_report(&connect_mux::append_report, this);
      for (;;) {
        vexa::refc_obj<vexa::rptSRMuxSink> query_sink;
        if (address_query) query_sink = vexa::refc_obj<vexa::rptSRMuxSink>(new address_query_sink(link_, service_sink_));
        mux_ = vexa::object<vexa::rptSRMux>(new vexa::rptSRMux(name_, query_sink));
        record.tries(++tries);
        const vexa::object<vexa::rpcWrapperSink> forward(new forwarding_rpc_sink(rpc_sink_));
        // The server's commands must be carried out in the order it sent
        // them; on the bare scheduler pool two packets could overtake each
        // other, so they go through one of the process's queued executors.
        // The relay's keys embedded in the connect parameters go to the
        // multiplexer, which then does not trust the first relay to answer.
        if (mux_->start_and_wait(k_reply_timeout_s, vexa::conn_pool_next_queued(), selector, forward, allow_georeconnect_,
                                 parameters["original"], parameters["connect"], parameters["additional"],
                                 vexa::rptMux_connect_options_text(parameters, "")))
          break;
      }
      break;
    } catch (const vexa::rptMux::servicereconnect& redirect) {
      const bool georeconnect_too = g_georeconnect_ca.enabled() && redirect.georeconnect_too;
      log.log_fmt(georeconnect_too ? "doing servicereconnect+georeconnect..." : "doing servicereconnect...");
      update_original(redirect.target, redirect.ports);
      transport_memory_.clear();
      if (!g_georeconnect_ca.enabled()) {
        allow_georeconnect_ = false;
      } else {
        service_redirected = true;
        if (georeconnect_too) {
          allow_georeconnect_ = false;
          kept_georeconnect = redirect.geo;
        }
      }
    } catch (const vexa::rptMux::georeconnect& redirect) {
      log.log_fmt("doing georeconnect...");
      allow_georeconnect_ = false;
      transport_memory_.clear();
      if (g_georeconnect_ca.enabled()) kept_georeconnect = redirect;
    }
  }

  config_->erase_value("connect_params.query_address");
  record.succeeded(mux_->get_info());
}

void connect_mux::update_original(const std::string& target, const std::string& ports) {
  const std::string old_original = config_->get("connect_params.original");
  config_->set("connect_params.connect", target);
  config_->set("connect_params.original", target);
  if (!ports.empty()) {
    config_->set("connect_params.httpt_port", ports);
    config_->erase_value("connect_params.http");
    config_->erase_value("connect_params.https");
  } else if (g_georeconnect_ca.enabled()) {
    std::string host;
    std::vector<int> old_ports;
    if (vexa::at_connect_parse(old_original, host, old_ports, false) && !old_ports.empty()) {
      std::string with_ports = target;
      vexa::at_connect_add_ports(with_ports, old_ports);
      config_->set("connect_params.connect", with_ports);
    }
  } else {
    const size_t colon = old_original.find(':');
    if (colon != std::string::npos && colon != 0 && colon != old_original.size() - 1)
      config_->set("connect_params.connect", target + old_original.substr(colon));
  }
  config_->erase_value("connect_params.additional");
  config_->erase_value("connect_params.query_address");
}

bool is_secret_parameter(const std::string& key) {
  const std::string name = lower(key);
  for (const char* word : {"password", "secret", "token"})
    if (name.find(word) != std::string::npos) return true;
  // "key", "key_cs", "desk_private_key", ...: any "_"-separated part that
  // is "key" or "keys".
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('_', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "key" || part == "keys") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::string masked_parameters(const std::map<std::string, std::string>& parameters) {
  quorjson::element shown;
  auto& members = shown.make_object();
  for (const auto& [key, value] : parameters)
    members[key] = text_element(is_secret_parameter(key) && !value.empty() ? "*" : value);
  return shown.to_javascript();
}

std::string published_server_name(const std::string& server) {
  static const std::string prefix = "server";
  if (server.rfind(prefix, 0) != 0 || server.size() <= prefix.size() ||
      !std::isdigit(static_cast<unsigned char>(server[prefix.size()])))
    return server;
  size_t end = prefix.size();
  while (end < server.size() && std::isdigit(static_cast<unsigned char>(server[end]))) ++end;
  return server.substr(prefix.size(), end - prefix.size());
}

std::string with_route(const std::string& error_text, const std::string& route, vexa::tr_callback& translator) {
  if (route.empty()) return error_text;
  std::string shown;
  for (const char c : ::escape_html(route)) {
    if (c == '\r') continue;
    if (c == '\n') {
      shown += "<br/>";
    } else {
      shown += c;
    }
  }
  std::string line = translator.translate(
      "session", "[output=html]Connecting through: <_arg _T=\"progress\">%1%</_arg>");
  for (size_t at = line.find("%1%"); at != std::string::npos; at = line.find("%1%", at + shown.size())) {
    line.replace(at, 3, shown);
  }
  return error_text + "<br/><br/>" + line + "<br/><br/>";
}

}  // namespace quor_lumvar
