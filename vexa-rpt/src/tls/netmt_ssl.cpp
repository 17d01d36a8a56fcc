#include "vexa-rpt/tls/netmt_ssl.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/errlog.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tls/ssl_configuration.h"
#include "vexa-rpt/tls/ssl_session.h"

namespace vexa {

namespace {

const errlog& tls_log() {
  static const errlog log("mbedTLS");
  return log;
}

// A configuration filled from the connection's parameters. The suite list
// the configuration points to lives here; contexts copy it when they are
// made, so it has to outlive only that.
class configured_tls {
public:
  explicit configured_tls(const conn_ssl_params& params) {
    const auto [minimum, maximum] = conn_ssl_params::parse_protocol(params.protocol);
    if (minimum >= 0 || maximum >= 0) {
      config.minimum_protocol = minimum;
      config.maximum_protocol = maximum;
    }
    if (conn_ssl_params::parse_ciphers(params.ciphers, &add_suite, &suites_)) {
      suites_.push_back(0);
      config.cipher_ids = suites_.data();
      config.cipher_string = {};
    } else if (!params.ciphers.empty()) {
      config.cipher_ids = nullptr;
      config.cipher_string = params.ciphers;
    }
  }
  configured_tls(const configured_tls&) = delete;
  configured_tls& operator=(const configured_tls&) = delete;

  ssl_configuration_common config;

private:
  static void add_suite(void* suites, uint32_t id) {
    static_cast<std::vector<int32_t>*>(suites)->push_back(static_cast<int32_t>(id));
  }

  std::vector<int32_t> suites_;
};

// When the time-out fails an attempt whose TLS handshake is still running,
// nothing else would ever close the connection under that handshake (a
// server that accepts and never answers keeps it open): the guard sits
// between the time-out and the user, learns the connection from a tap in
// front of the TLS starter, and closes it when the attempt fails.
class c_handshake_guard final : public i_netmt_connect_sink {
public:
  class c_tap;

  explicit c_handshake_guard(const refc_obj<i_netmt_connect_sink>& user) : user_(user), name_(user->name()) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_handshake_guard() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_handshake_guard(const c_handshake_guard&) = delete;
  c_handshake_guard& operator=(const c_handshake_guard&) = delete;

  const std::string& name() override { return name_; }

  void failed(const exception& reason) override {
    refc_obj<i_netmt_connect_sink> user;
    refc_obj<i_netmt_transport> below;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ended_ = true;
      user = std::move(user_);
      below = std::move(below_);
    }
    if (below) below->disconnect();
    if (user) user->failed(reason);
  }

  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    refc_obj<i_netmt_connect_sink> user;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ended_ = true;
      user = std::move(user_);
      below_.reset();
    }
    if (user) user->accepted(transport, sink);
  }

  // The time-out may have decided already: then the connection is closed
  // at once.
  void connection_arrived(const refc_obj<i_netmt_transport>& transport) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!ended_) {
        below_ = transport;
        return;
      }
    }
    transport->disconnect();
  }

private:
  std::mutex mutex_;
  bool ended_ = false;
  refc_obj<i_netmt_connect_sink> user_;
  refc_obj<i_netmt_transport> below_;
  const std::string name_;
};

class c_handshake_guard::c_tap final : public i_netmt_connect_sink {
public:
  c_tap(refc_obj<c_handshake_guard> guard, const refc_obj<i_netmt_connect_sink>& next)
      : guard_(std::move(guard)), next_(next), name_(next->name()) {
    g_netmt_accept_connection_counter.fetch_add(1);
  }
  ~c_tap() override { g_netmt_accept_connection_counter.fetch_sub(1); }
  c_tap(const c_tap&) = delete;
  c_tap& operator=(const c_tap&) = delete;

  const std::string& name() override { return name_; }
  void failed(const exception& reason) override {
    guard_.reset();
    next_->failed(reason);
  }
  void accepted(const refc_obj<i_netmt_transport>& transport, refc_obj<i_netmt_sink>& sink) override {
    const refc_obj<c_handshake_guard> guard = std::move(guard_);
    if (guard) guard->connection_arrived(transport);
    next_->accepted(transport, sink);
  }

private:
  refc_obj<c_handshake_guard> guard_;
  const refc_obj<i_netmt_connect_sink> next_;
  const std::string name_;
};

// The time-out sink goes inside the TLS starter and its front end outside
// it, so the clock starts with the connection and stops with the session.
template <class Starter>
refc_obj<i_netmt_connect_sink> timeout_wrapped(const executor& ex, int64_t timeout_ms,
                                               const refc_obj<i_netmt_connect_sink>& sink, Starter start) {
  const refc_obj<c_handshake_guard> guard(new c_handshake_guard(sink));
  refc_obj<i_netmt_connect_sink_frontend> frontend;
  const refc_obj<i_netmt_connect_sink> timeout = create_netmt_connect_timeout_wrapped(frontend, ex, guard, timeout_ms);
  return frontend->wrap(refc_obj<i_netmt_connect_sink>(new c_handshake_guard::c_tap(guard, start(timeout))));
}

}  // namespace

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available(const refc_obj<i_netmt_connect_sink>& sink,
                                                          const conn_ssl_params& params) {
  tls_log().log_fmt("permissive SSL");
  const configured_tls tls(params);
  return start_ssl_session(sink, create_ssl_context_client_with_no_certificate_checking(tls.config),
                           ssl_session_options{});
}

refc_obj<i_netmt_connect_sink> netmt_strict_ssl(const refc_obj<i_netmt_connect_sink>& sink,
                                               const conn_ssl_params& params, syscert_ctx certificates,
                                               const std::string& host) {
  tls_log().log_fmt_s("strict SSL for [%1%]", host);
  const configured_tls tls(params);
  const refc_obj<i_ssl_context> context =
      certificates.get()->create_client_context(host.data(), host.size(), tls.config);
  return start_ssl_session(sink, context, ssl_session_options{});
}

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available_timeout_wrapped(
    const executor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
    const conn_ssl_params& params) {
  return timeout_wrapped(ex, timeout_ms, sink, [&](const refc_obj<i_netmt_connect_sink>& inner) {
    return netmt_fake_ssl_if_available(inner, params);
  });
}

refc_obj<i_netmt_connect_sink> netmt_strict_ssl_timeout_wrapped(const executor& ex, int64_t timeout_ms,
                                                               const refc_obj<i_netmt_connect_sink>& sink,
                                                               const conn_ssl_params& params,
                                                               syscert_ctx certificates, const std::string& host) {
  return timeout_wrapped(ex, timeout_ms, sink, [&](const refc_obj<i_netmt_connect_sink>& inner) {
    return netmt_strict_ssl(inner, params, certificates, host);
  });
}

}  // namespace vexa
