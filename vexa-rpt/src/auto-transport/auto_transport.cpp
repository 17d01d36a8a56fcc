#include "vexa-rpt/auto-transport/auto_transport.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

#include "base/core/exception.h"
#include "base/log/dbg_id.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/net/ip_address.h"
#include "base/text/text.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/connect_target.h"
#include "vexa-rpt/relay-mux/connect_options.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"

namespace vexa {

namespace {

flag::item flag_2021_07_05_LIB_1188_at_ssl_protocol_ciphers("2021-07-05 LIB-1188 at ssl protocol ciphers", false);

constexpr int32_t top_priority = 1000;
constexpr int32_t last_success_priority = 9999;
constexpr int32_t default_retry_interval = 10;
constexpr size_t targets_without_hint = 3;
const char k_list_separators[] = " ,;";

enum class port_source { direct, http_tunnel, https_tunnel };

// One transport kind. The table order is the order in which the candidates
// of one target are made.
struct transport_kind {
  const char* name;
  port_source port;
  bool through_proxy;
  // The GET/POST tunnels also carry the load-balancer pattern.
  bool carries_pattern;
};

const transport_kind transport_kinds[] = {
    {"direct", port_source::direct, false, false},
    {"wsstun-proxy", port_source::https_tunnel, true, false},
    {"wsstun-direct", port_source::https_tunnel, false, false},
    {"wstun-proxy", port_source::http_tunnel, true, false},
    {"httpt-proxy", port_source::http_tunnel, true, true},
    {"wstun-direct", port_source::http_tunnel, false, false},
    {"httpt-direct", port_source::http_tunnel, false, true},
    {"https-proxy", port_source::https_tunnel, true, false},
    {"https-direct", port_source::https_tunnel, false, false},
};

const transport_kind* find_kind(const std::string& name) {
  for (const transport_kind& kind : transport_kinds)
    if (name == kind.name) return &kind;
  return nullptr;
}

size_t argument_count(const transport_kind& kind) { return kind.carries_pattern ? 3 : 2; }

bool has_key(const string_map& options, const char* key) { return options.count(key) != 0; }

std::string value_of(const string_map& options, const char* key) {
  const auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// Decimal stream extraction; 0 when nothing can be read.
template <class T>
T read_number(const std::string& text) {
  std::istringstream stream(text);
  T value = 0;
  if (!(stream >> value)) return 0;
  return value;
}

// Kind names to their position in the list; a repeated name keeps its
// last position.
std::map<std::string, int> position_map(const std::string& list) {
  std::vector<std::string> names;
  get_tokens(&names, list, std::string(k_list_separators));
  std::map<std::string, int> positions;
  for (size_t i = 0; i < names.size(); ++i) positions[names[i]] = static_cast<int>(i);
  return positions;
}

std::string join_numbers(const std::vector<int>& numbers) {
  std::string text;
  for (const int number : numbers) {
    if (!text.empty()) text += ",";
    text += std::to_string(number);
  }
  return text;
}

void stable_sort_by_priority(std::vector<AutoTransport::candidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.priority > b.priority; });
}

}  // namespace

std::string AutoTransport::candidate::serialise() const {
  std::string text;
  vexa_packet<int>::push(text, lb);
  vexa_packet<std::string>::push(text, kind);
  for (auto it = args.rbegin(); it != args.rend(); ++it) vexa_packet<std::string>::push(text, *it);
  vexa_packet<unsigned int>::push(text, static_cast<unsigned int>(args.size()));
  for (auto it = ports.rbegin(); it != ports.rend(); ++it) vexa_packet<unsigned short>::push(text, *it);
  vexa_packet<unsigned int>::push(text, static_cast<unsigned int>(ports.size()));
  return text;
}

AutoTransport::candidate AutoTransport::candidate::deserialise(const std::string& text) {
  std::string rest = text;
  candidate result;
  // Every field takes at least one byte, so a count above what is left
  // cannot be honest and is refused at once.
  unsigned int port_count = 0;
  vexa_packet<unsigned int>::pop(rest, port_count);
  if (port_count > rest.size()) throw exception("bad port count in candidate");
  for (unsigned int i = 0; i < port_count; ++i) {
    unsigned short port = 0;
    vexa_packet<unsigned short>::pop(rest, port);
    result.ports.push_back(port);
  }
  unsigned int arg_count = 0;
  vexa_packet<unsigned int>::pop(rest, arg_count);
  if (arg_count > rest.size()) throw exception("bad argument count in candidate");
  for (unsigned int i = 0; i < arg_count; ++i) {
    std::string arg;
    vexa_packet<std::string>::pop(rest, arg);
    result.args.push_back(arg);
  }
  vexa_packet<std::string>::pop(rest, result.kind);
  vexa_packet<int>::pop(rest, result.lb);
  if (!rest.empty()) throw exception("trailing bytes in candidate");
  // The attempts read the host, the port and the kind's flags by position,
  // so only the shapes that the list itself makes are accepted.
  const transport_kind* kind = find_kind(result.kind);
  if (!kind) throw exception("unknown transport kind in candidate");
  if (result.args.size() != argument_count(*kind) || result.ports.size() != 1 || result.ports[0] == 0)
    throw exception("malformed candidate");
  return result;
}

AutoTransport::AutoTransport(const string_map& options, std::string& last_success, const qexecutor& executor,
                             const std::string& name_base)
    : name_(fmt_dbg_id(name_base, "AT", fmt_dbg_class_seq<AutoTransport>::g_id.fetch_add(1))),
      log_("AutoTransport", true, &name_),
      executor_(executor.exec.empty() ? conn_pool_next_queued() : executor.exec),
      last_success_(&last_success),
      test_(has_key(options, "test")),
      options_(options) {}

AutoTransport::~AutoTransport() = default;

void AutoTransport::set_report(at_report_function report, void* context) {
  report_ = report;
  report_context_ = context;
}

void AutoTransport::set_filter(const object<AutoTransportFilter>& filter) { filter_ = filter; }

void AutoTransport::automatic_additional(string_map& options, const std::string& server) {
  options["additional"] = "0:" + server + "/";
}

int32_t AutoTransport::get_ssl_mode() {
  init();
  return ssl_mode_;
}

const conn_ssl_params& AutoTransport::get_conn_ssl_params() {
  if (flag_2021_07_05_LIB_1188_at_ssl_protocol_ciphers.enabled()) init();
  return ssl_params_;
}

void AutoTransport::init() {
  if (initialised_) return;
  initialised_ = true;

  if (value_of(options_, "noreadopt").empty()) {
    const std::string product = value_of(options_, "product");
    if (!product.empty()) import_connect_options(log_, options_, product);
    import_connect_options(log_, options_, "");
  }

  at_connect_add_port(options_["connect"], value_of(options_, "httpt_port"));
  log_.log_fmt_s("destination: [%1%]", options_["connect"]);
  log_.log_fmt_s("original destination: [%1%]", value_of(options_, "original"));

  std::string additional = value_of(options_, "additional");
  save_additional(log_, std::string(), additional);
  if (options_.count("additional")) options_["additional"] = additional;
  if (!additional.empty()) log_.log_fmt_s("additional: [%1%]", additional);

  std::string address;
  std::vector<int> ports;
  if (!at_connect_parse(options_["connect"], address, ports, true))
    throw exception("Error parsing <address:ports...> parameter");

  std::vector<int> direct_ports;
  for (const int port : ports) {
    if (port == 443) {
      log_.log_fmt("port 443 requested, adding HTTPS to list");
      options_["https"] = "1";
    } else if (port == 80) {
      log_.log_fmt("port 80 requested, adding HTTP to list");
      options_["http"] = "1";
    } else {
      direct_ports.push_back(port);
    }
  }

  std::vector<std::string> target_names;
  const std::string hint = value_of(options_, "hint");
  const bool hinted = ip_address::is_ip(hint);
  if (hinted) {
    target_names.push_back(hint);
    log_.log_fmt_s("using hint %1%", hint);
  }
  target_names.push_back(address);

  std::vector<std::string> additional_names = get_additional(additional);
  std::random_device random_source;
  std::shuffle(additional_names.begin(), additional_names.end(), std::mt19937(random_source()));
  const size_t wanted_targets = targets_without_hint + (hinted ? 1 : 0);
  for (const std::string& name : additional_names) {
    if (target_names.size() >= wanted_targets) break;
    target_names.push_back(name);
  }

  const std::string pattern = value_of(options_, "original");
  const std::string default_lb = value_of(options_, "lb");
  std::vector<target_pair> targets;
  std::string listed;
  for (const std::string& name : target_names) {
    target_pair target{name, no_lb_server};
    set_target(log_, target, pattern, name, nullptr);
    if (target.second == no_lb_server) {
      int lb = no_lb_server;
      if (std::sscanf(default_lb.c_str(), "%d", &lb) == 1) target.second = lb;
    }
    if (!listed.empty()) listed += ",";
    listed += lb_string(target);
    targets.push_back(target);
  }
  log_.log_fmt_s("connection list: [%1%]", listed);
  log_.log(fmt("direct ports: [%1%], HTTP=%2%, HTTPS=%3%")
               .add(join_numbers(direct_ports))
               .add(value_of(options_, "http"))
               .add(value_of(options_, "https"))
               .str());

  const int first_direct = direct_ports.empty() ? 0 : direct_ports.front();
  const int http_port = has_key(options_, "http") ? 80 : first_direct;
  const int https_port = has_key(options_, "https") ? 443 : first_direct;
  log_.log_fmt_ii("HTTP tunnel port: %1%, HTTPS tunnel port: %2%", http_port, https_port);

  ssl_mode_ = value_of(options_, "ssl_mode") == "strict" ? 1 : 0;
  ssl_params_.load(name_, options_);
  log_.log_fmt_s("SSL mode: %1%", ssl_mode_ == 1 ? "strict" : "internal");

  const std::string mtu = value_of(options_, "mtu");
  if (!mtu.empty()) {
    mtu_ = read_number<int32_t>(mtu);
    log_.log_fmt_i("MTU = %1%", mtu_);
  }

  force_ = position_map(value_of(options_, "force"));
  if (!force_.empty()) {
    std::string forced;
    for (const auto& [kind, position] : force_) {
      if (!forced.empty()) forced += " | ";
      forced += kind + " (" + std::to_string(position) + ")";
    }
    log_.log_fmt_s("forcing transports [%1%]", forced);
  }

  const std::string retry = value_of(options_, "retry");
  if (!retry.empty()) {
    const int32_t count = read_number<int32_t>(retry);
    const std::string interval_text = value_of(options_, "retry_interval");
    const int32_t interval = interval_text.empty() ? default_retry_interval : read_number<int32_t>(interval_text);
    if (count > 0 && interval >= 0) {
      log_.log_fmt_ii("will retry %1% times, interval: %2% secs", count, interval);
      retries_ = count;
      retry_interval_ = interval;
    }
  }

  const std::string timeout = value_of(options_, "connect_timeout");
  connect_timeout_ = timeout.empty() ? 0 : read_number<int64_t>(timeout);

  build_candidates(targets, direct_ports, http_port, https_port, ssl_mode_ == 1, hinted);
  apply_boost();
  if (!force_.empty()) apply_force_order();
  promote_last_success();
  stable_sort_by_priority(candidates_);

  if (value_of(options_, "rqueue") == "false") filter_ = object<AutoTransportFilter>();
  if (filter_) filter_->configure(options_, name_, report_, report_context_, object<httpt_password>(password_));
  log_.log_fmt("initialized");
}

void AutoTransport::build_candidates(const std::vector<target_pair>& targets, const std::vector<int>& direct_ports,
                                     int http_port, int https_port, bool strict, bool hinted) {
  const std::string strict_flag = strict ? "1" : "";
  const std::string pattern = value_of(options_, "original");
  const bool no_direct = has_key(options_, "nodirect");
  const bool no_tunnels = has_key(options_, "nooldhttp");

  for (size_t t = 0; t < targets.size(); ++t) {
    int32_t priority = top_priority - static_cast<int32_t>(t);
    const target_pair& target = targets[t];
    const bool hinted_target = hinted && t == 0;
    for (const transport_kind& kind : transport_kinds) {
      if (!force_.empty() && !force_.count(kind.name)) continue;
      if (kind.through_proxy && hinted_target) continue;

      std::vector<int> kind_ports;
      if (kind.port == port_source::direct) {
        if (no_direct) continue;
        kind_ports = direct_ports;
      } else {
        const int port = kind.port == port_source::http_tunnel ? http_port : https_port;
        if (no_tunnels || port == 0) continue;
        kind_ports = {port};
      }

      for (const int port : kind_ports) {
        candidate made;
        made.kind = kind.name;
        made.args = {target.first};
        if (kind.carries_pattern) made.args.push_back(pattern);
        made.args.push_back(strict_flag);
        made.ports = {static_cast<uint16_t>(port)};
        made.priority = priority--;
        made.lb = target.second;
        candidates_.push_back(made);
      }
    }
  }
}

void AutoTransport::apply_boost() {
  const std::string boost = value_of(options_, "boost");
  if (boost.empty()) return;
  const std::map<std::string, int> boosted = position_map(boost);
  const int32_t step = static_cast<int32_t>(candidates_.size()) + 1;
  for (candidate& c : candidates_) {
    if (!boosted.count(c.kind)) continue;
    log_.log(fmt("boosting type [%1%] +%2%").add(c.kind).add(std::to_string(step)).str());
    c.priority += step;
  }
}

void AutoTransport::apply_force_order() {
  stable_sort_by_priority(candidates_);
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [this](const candidate& a, const candidate& b) { return force_.at(a.kind) < force_.at(b.kind); });
  int32_t priority = top_priority;
  for (candidate& c : candidates_) c.priority = priority--;
}

void AutoTransport::promote_last_success() {
  if (last_success_->empty()) return;
  log_.log_fmt("Moving last successful connection attempt to the top");
  candidate promoted;
  try {
    promoted = candidate::deserialise(*last_success_);
  } catch (const exception& e) {
    // A damaged record must not stop every later connection: it is
    // forgotten and the list stays as built.
    log_.log_fmt_s("ignoring unreadable last successful connection attempt: %1%", e.description());
    last_success_->clear();
    return;
  }
  if (!force_.empty() && !force_.count(promoted.kind)) return;
  promoted.priority = last_success_priority;

  std::vector<candidate> list{promoted};
  for (candidate& c : candidates_)
    if (c.serialise() != *last_success_) list.push_back(std::move(c));
  candidates_ = std::move(list);
}

}  // namespace vexa
