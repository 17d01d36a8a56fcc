#include "vexa-rpt/auto-transport/auto_transport.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/net/ip_address.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "vexa-rpt/auto-transport/http_proxy_options.h"
#include "vexa-rpt/auto-transport/httpt_password.h"
#include "vexa-rpt/auto-transport/proxy_detect.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tls/netmt_ssl.h"

namespace vexa {

namespace {

// The transport kinds, one per chain of layers.
enum class kind_id {
  direct,
  https_direct,
  httpt_direct,
  httpt_proxy,
  https_proxy,
  wstun_direct,
  wsstun_direct,
  wstun_proxy,
  wsstun_proxy
};

// Which of the host's proxies a kind goes through.
enum class proxy_use {
  // Straight to the server.
  none,
  // The HTTP proxy; the attempt fails at once without one.
  http,
  // The HTTPS proxy; the attempt fails at once without one.
  https
};

struct chain_parts;
// Starts the chain of layers of one kind; its outcome reaches the connect
// sink of parts.
using chain_starter = void (*)(const chain_parts& parts, const refc_obj<i_netmt_connection_settings>& settings);

struct kind_rule {
  const char* name;
  kind_id id;
  proxy_use proxy;
  // The GET/POST tunnels carry the load-balancer pattern in args[1], so
  // their strict flag is args[2].
  size_t strict_arg;
  // Whether a direct tunnel offers the options' proxy account to a proxy
  // that it meets on the way.
  bool offers_account;
  chain_starter start;
};

bool is_strict(const AutoTransport::candidate& c, const kind_rule& rule) { return !c.args.at(rule.strict_arg).empty(); }

std::string target_of(const AutoTransport::candidate& c) { return hostport::make(c.args.at(0), c.ports.at(0)); }

std::string option(const string_map& options, const char* key) {
  const auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// The line that reports one attempt.
std::string describe(const AutoTransport::candidate& c, const kind_rule& rule, const std::string& proxy) {
  const bool strict = is_strict(c, rule);
  const std::string target = target_of(c);
  const std::string through = " through web proxy " + proxy;
  const bool secure_ws = c.kind.rfind("wss", 0) == 0;
  const std::string ws_name = secure_ws ? (strict ? "Secure WebSocket" : "Secure WebSocket (permissive SSL)")
                                        : (strict ? "WebSocket (with SSL)" : "WebSocket");
  std::string text;
  switch (rule.id) {
    case kind_id::direct:
      text = std::string(strict ? "SSL" : "TCP") + " connection to " + target;
      break;
    case kind_id::https_direct:
      text = std::string(strict ? "SSL" : "SSL (permissive)") + " connection to " + target;
      break;
    case kind_id::httpt_direct:
      text = std::string("HTTP") + (strict ? " (with SSL) " : " ") + "tunnel to " + target;
      break;
    case kind_id::httpt_proxy:
      text = std::string("HTTP") + (strict ? " (with SSL) " : " ") + "tunnel to " + target + through;
      break;
    case kind_id::https_proxy:
      text = std::string("HTTPS") + (strict ? " " : " (permissive) ") + "connection to " + target + through;
      break;
    case kind_id::wstun_direct:
    case kind_id::wsstun_direct:
      text = ws_name + " connection to " + target;
      break;
    case kind_id::wstun_proxy:
    case kind_id::wsstun_proxy:
      text = ws_name + " tunnel to " + target + through;
      break;
  }
  return text + " (" + std::to_string(c.priority) + ")";
}

// Seconds to the milliseconds the layers count in, without overflowing on
// a huge configured time-out.
int64_t timeout_ms_of(int64_t timeout_s) {
  constexpr int64_t longest_s = std::numeric_limits<int64_t>::max() / 1000;
  return to_timer_t(std::clamp(timeout_s, -longest_s, longest_s));
}

// Everything one chain of layers is built from.
struct chain_parts {
  const AutoTransport::candidate& candidate;
  const kind_rule& rule;
  const std::string& proxy;
  int64_t timeout_ms;
  refc_obj<i_netmt_connect_sink> sink;
  const executor& connection_executor;
  const conn_ssl_params& ssl;
  syscert_ctx& certificates;
  // The account offered first to a proxy that asks, then the prompt.
  std::string user;
  std::string password;
  const object<httpt_password>& prompt;
};

// A direct connection: TCP, with TLS for the strict mode and for
// "https-direct".
void start_direct(const chain_parts& parts, const refc_obj<i_netmt_connection_settings>& settings) {
  const std::string& host = parts.candidate.args.at(0);
  const executor& ex = parts.connection_executor;
  const int64_t ms = parts.timeout_ms;
  refc_obj<i_netmt_connect_sink> above;
  if (is_strict(parts.candidate, parts.rule)) {
    above = create_netmt_connect_timeout(
        ex, netmt_strict_ssl_timeout_wrapped(ex, ms, parts.sink, parts.ssl, parts.certificates, host), ms);
  } else if (parts.rule.id == kind_id::direct) {
    above = create_netmt_connect_timeout(ex, parts.sink, ms);
  } else {
    // The permissive handshake sits below the time-out, which thus covers
    // it together with the connect.
    above = netmt_fake_ssl_if_available(create_netmt_connect_timeout(ex, parts.sink, ms), parts.ssl);
  }
  tcp_connect(i_netmt_connection_settings::create_netmt_connect_sink_filter(above, settings), host,
              parts.candidate.ports.at(0));
}

// What every tunnel factory is given besides the candidate's own parts.
struct tunnel_parts {
  explicit tunnel_parts(const chain_parts& parts)
      : ex{parts.connection_executor},
        target(target_of(parts.candidate)),
        strict(is_strict(parts.candidate, parts.rule)),
        inner_ssl(strict ? &parts.ssl : nullptr),
        credentials(rpt_httpt_password(forced_account_password(parts.user, parts.password, parts.prompt))) {}

  const qexecutor ex;
  const std::string target;
  const bool strict;
  // TLS inside the tunnel, end to end with the server: strict mode only.
  const conn_ssl_params* const inner_ssl;
  const httpt_password_ref credentials;
};

void start_httpt_direct(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  httpt_netmt(t.ex, p.timeout_ms, p.sink, t.target, p.candidate.args.at(1), t.inner_ssl, p.certificates, t.credentials,
              settings);
}

void start_httpt_proxy(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  httpt_proxy_netmt(t.ex, p.timeout_ms, p.sink, t.target, p.proxy, p.candidate.args.at(1), t.inner_ssl, p.certificates,
                    t.credentials, settings);
}

void start_https_proxy(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  https_proxy_netmt(t.ex, p.timeout_ms, p.sink, t.target, p.proxy, p.ssl, t.strict, p.certificates, t.credentials,
                    settings);
}

void start_wstun_direct(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  wstun_netmt(t.ex, p.timeout_ms, p.sink, t.target, t.inner_ssl, p.certificates, t.credentials, settings);
}

void start_wsstun_direct(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  wsstun_netmt(t.ex, p.timeout_ms, p.sink, t.target, p.ssl, t.strict, p.certificates, t.credentials, settings);
}

void start_wstun_proxy(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  wstun_proxy_netmt(t.ex, p.timeout_ms, p.sink, t.target, p.proxy, t.inner_ssl, p.certificates, t.credentials,
                    settings);
}

void start_wsstun_proxy(const chain_parts& p, const refc_obj<i_netmt_connection_settings>& settings) {
  const tunnel_parts t(p);
  wsstun_proxy_netmt(t.ex, p.timeout_ms, p.sink, t.target, p.proxy, p.ssl, t.strict, p.certificates, t.credentials,
                     settings);
}

const kind_rule kind_rules[] = {
    {"direct", kind_id::direct, proxy_use::none, 1, false, start_direct},
    {"https-direct", kind_id::https_direct, proxy_use::none, 1, false, start_direct},
    {"httpt-direct", kind_id::httpt_direct, proxy_use::none, 2, true, start_httpt_direct},
    {"httpt-proxy", kind_id::httpt_proxy, proxy_use::http, 2, false, start_httpt_proxy},
    {"https-proxy", kind_id::https_proxy, proxy_use::https, 1, false, start_https_proxy},
    {"wstun-direct", kind_id::wstun_direct, proxy_use::none, 1, true, start_wstun_direct},
    {"wsstun-direct", kind_id::wsstun_direct, proxy_use::none, 1, true, start_wsstun_direct},
    {"wstun-proxy", kind_id::wstun_proxy, proxy_use::http, 1, false, start_wstun_proxy},
    {"wsstun-proxy", kind_id::wsstun_proxy, proxy_use::http, 1, false, start_wsstun_proxy},
};

const kind_rule* find_rule(const std::string& kind) {
  for (const kind_rule& rule : kind_rules)
    if (kind == rule.name) return &rule;
  return nullptr;
}

}  // namespace

object<rptTransport> AutoTransport::get_next(const object<rptTransportSink>& sink, bool single_attempt,
                                             int64_t timeout_s, std::string* kind, std::string* description,
                                             string_map* success_options) {
  init();
  const int64_t timeout = connect_timeout_ != 0 ? connect_timeout_ : timeout_s;
  if (!filter_) return get_next_(sink, single_attempt, timeout, kind, description, success_options);

  for (;;) {
    const object<AutoTransportFilter::Sink> filter_sink = filter_->make_sink(sink);
    string_map options;
    const object<rptTransport> transport =
        get_next_(object<rptTransportSink>(filter_sink.get()), true, timeout, kind, description, &options);
    if (transport) {
      if (success_options) *success_options = options;
      try {
        return filter_sink->finish(transport, timeout, &options);
      } catch (...) {
        // A rejected connection is nobody's: close it rather than leave
        // it open until the server gives up on it.
        try {
          transport->disconnect();
        } catch (...) {
        }
      }
    }
    if (single_attempt) return object<rptTransport>();
  }
}

object<rptTransport> AutoTransport::get_next_(const object<rptTransportSink>& sink, bool single_attempt,
                                              int64_t timeout_s, std::string* kind, std::string* description,
                                              string_map* success_options) {
  log_.log(fmt("trying to get a transport (%1% secs timeout)").add(std::to_string(timeout_s)).str());
  if (kind) kind->clear();
  last_success_->clear();
  const bool wants_no_delay = !option(options_, "no_delay").empty();

  for (;;) {
    while (static_cast<size_t>(next_) < candidates_.size() && candidates_[next_].kind != "cut") {
      const candidate& current = candidates_[next_];
      log_.log_fmt_s("trying %1% ...", current.kind);
      object<rptTransport> transport;
      bool reported_only = false;
      try {
        transport = attempt(current, sink, timeout_s, description, reported_only);
      } catch (const exception& e) {
        log_.log_fmt_s("exception: %1%", e.description());
      } catch (...) {
        log_.log_fmt("exception occured");
      }
      ++next_;
      if (reported_only) continue;

      if (transport && wants_no_delay) {
        try {
          transport->no_delay();
        } catch (...) {
        }
      }
      if (transport) {
        log_.log_fmt_s("success %1%", current.kind);
        *last_success_ = current.serialise();
        if (kind) *kind = current.kind;
        if (success_options) fill_success_options(current, *success_options);
        return transport;
      }
      if (single_attempt) return object<rptTransport>();
    }

    if (retries_ < 1) {
      log_.log_fmt("no working transport found");
      throw exception("Could not find any working transport");
    }
    log_.log_fmt_i("retries left: %1%", retries_);
    --retries_;
    if (retry_interval_ > 0) {
      log_.log_fmt_i("sleeping between retries: %1% secs...", retry_interval_);
      std::this_thread::sleep_for(std::chrono::seconds(retry_interval_));
    }
    next_ = 0;
  }
}

object<rptTransport> AutoTransport::attempt(const candidate& c, const object<rptTransportSink>& sink, int64_t timeout_s,
                                            std::string* description, bool& reported_only) {
  const kind_rule* rule = find_rule(c.kind);
  if (!rule) {
    log_.log_fmt_s("skipping method [%1%]", c.kind);
    return object<rptTransport>();
  }

  std::string proxy;
  std::string user;
  std::string password;
  if (rule->proxy != proxy_use::none) {
    const proxy_record& record = get_http_proxy_data(c.args.at(0));
    proxy = rule->proxy == proxy_use::https ? record.https_proxy : record.http_proxy;
    // The system's exceptions cover only the system's proxies; proxies
    // named in the options are meant for every target.
    if (record.detected && system_proxy_bypassed(c.args.at(0), c.ports.at(0))) proxy.clear();
    if (proxy.empty()) {
      log_.log_fmt("exception occured");
      return object<rptTransport>();
    }
    user = record.user;
    password = record.password;
  } else if (rule->offers_account) {
    get_http_proxy_account(user, password);
  }

  const std::string text = describe(c, *rule, proxy);
  log_.log_fmt_s("%1%", text);
  {
    const library_lock hold;
    if (report_) report_(report_context_, text);
  }
  if (description) *description = text;
  if (test_) {
    reported_only = true;
    return object<rptTransport>();
  }

  const refc_obj<rpt_netmt_connect_sink> outcome = rpt_netmt_connect_sink::create(name_, qexecutor{executor_});
  const chain_parts parts{c,
                          *rule,
                          proxy,
                          timeout_ms_of(timeout_s),
                          outcome->get_connect_sink(sink),
                          executor_,
                          ssl_params_,
                          syscert_,
                          user,
                          password,
                          password_};
  rule->start(parts, create_tcp_socket_csettings(mtu_));
  return outcome->get_transport();
}

void AutoTransport::fill_success_options(const candidate& c, string_map& options) {
  options["force"] = c.kind;
  for (const char* key : {"mtu", "http", "https", "connect_timeout"}) {
    const std::string value = option(options_, key);
    if (!value.empty()) options[key] = value;
  }
  if (c.lb != no_lb_server) options["lb"] = std::to_string(c.lb);

  // The proxy password is left out: these options are meant to be stored,
  // and whoever reconnects with them keeps the full options of its own.
  const kind_rule* rule = find_rule(c.kind);
  if (rule && rule->proxy != proxy_use::none) {
    const proxy_record& record = get_http_proxy_data(c.args.at(0));
    if (!record.user.empty()) options["http_proxy_user"] = record.user;
    if (!record.pac.empty()) options["http_proxy_pac"] = record.pac;
    if (http_proxy_options::bypass_and_force_auth_enabled()) {
      if (!record.bypass.empty()) options["http_proxy_bypass"] = record.bypass;
      if (record.force_auth) options["http_proxy_force_auth"].assign(1, '1');
    }
    if (!record.http_proxy.empty()) options["http_proxy"] = record.http_proxy;
    if (!record.https_proxy.empty() && record.https_proxy != record.http_proxy)
      options["http_proxy_ssl"] = record.https_proxy;
  } else if (rule && rule->offers_account) {
    std::string user;
    std::string password;
    get_http_proxy_account(user, password);
    if (!user.empty()) options["http_proxy_user"] = user;
  }
}

void AutoTransport::get_transports() {
  const bool was_test = test_;
  const int32_t was_next = next_;
  test_ = true;
  next_ = 0;
  try {
    get_next(object<rptTransportSink>(), false, 0, nullptr, nullptr, nullptr);
  } catch (...) {
    // Every pass ends with "Could not find any working transport".
  }
  test_ = was_test;
  next_ = was_next;
}

}  // namespace vexa
