#include "http_connection.h"

#include "base/net/ip_address.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tls/netmt_ssl.h"

namespace vexa_httpt_netmt_tun_cpp {

flag::item flag_2020_12_23_LIB_1152_http_tunnel_close_transports("2020-12-23 LIB-1152 http tunnel close transports",
                                                                 false);

std::atomic<int32_t> g_http_connection_seq{0};

namespace {

// The CONNECT tunnel is the caller's transport; the handshake connection
// stays the transport's sink and forwards to whoever the caller attaches.
void http_proxy_finish_connect(finished_handshake<c_http_connection_context>& done) {
  const refc_obj<i_netmt_connect_sink> caller = std::move(done.caller);
  try {
    caller->accepted(done.transport, done.forward_sink);
  } catch (...) {
  }
}

// TLS runs on the CONNECT tunnel and reports the TLS transport to the
// caller; the time-out bounds its handshake.
void https_proxy_finish_connect(finished_handshake<c_https_connection_context>& done) {
  const c_https_connection_context& context = done.context;
  const refc_obj<i_netmt_connect_sink> caller = std::move(done.caller);
  refc_obj<i_netmt_connect_sink> sink = vexa::create_netmt_connect_timeout(context.executor, caller, context.timeout);
  if (context.strict) {
    vexa::syscert_ctx certificates(context.certificates);
    sink = vexa::netmt_strict_ssl(sink, context.ssl, certificates, context.certificate_host);
  } else {
    sink = vexa::netmt_fake_ssl_if_available(sink, context.ssl);
  }
  try {
    sink->accepted(done.transport, done.forward_sink);
  } catch (...) {
  }
}

class http_proxy_connector final : public i_http_connector {
public:
  explicit http_proxy_connector(const c_http_connection_context& proxy) : proxy_(proxy) {}

  void connect(const refc_obj<i_netmt_connect_sink>& sink) override {
    auto context = std::make_unique<c_http_connection_context>(proxy_);
    auto engine = engine_for(*context, nullptr);
    start_handshake<c_http_connection_context, http_proxy_finish_connect>(std::move(context), std::move(engine),
                                                                          sink);
  }

private:
  const c_http_connection_context proxy_;
};

class https_proxy_connector final : public i_http_connector {
public:
  explicit https_proxy_connector(const c_https_connection_context& proxy) : proxy_(proxy) {}

  void connect(const refc_obj<i_netmt_connect_sink>& sink) override {
    auto context = std::make_unique<c_https_connection_context>(proxy_);
    auto engine = engine_for(*context, nullptr);
    start_handshake<c_https_connection_context, https_proxy_finish_connect>(std::move(context), std::move(engine),
                                                                            sink);
  }

private:
  const c_https_connection_context proxy_;
};

class ssl_connector final : public i_http_connector {
public:
  ssl_connector(const c_http_connection_context& hop, const vexa::conn_ssl_params& ssl, bool strict,
                const vexa::syscert_ctx& certificates)
      : hop_(hop), ssl_(ssl), strict_(strict), certificates_(strict ? certificates : vexa::syscert_ctx()) {
    hop_.connector = refc_obj<i_http_connector>();
  }

  void connect(const refc_obj<i_netmt_connect_sink>& sink) override {
    refc_obj<i_netmt_connect_sink> tls;
    if (strict_) {
      vexa::syscert_ctx certificates(certificates_);
      tls = vexa::netmt_strict_ssl_timeout_wrapped(hop_.executor, hop_.timeout, sink, ssl_, certificates, hop_.host);
    } else {
      tls = vexa::netmt_fake_ssl_if_available_timeout_wrapped(hop_.executor, hop_.timeout, sink, ssl_);
    }
    start_connection(hop_, tls);
  }

private:
  c_http_connection_context hop_;
  const vexa::conn_ssl_params ssl_;
  const bool strict_;
  // The shared roots when strict; an empty record of its own otherwise.
  const vexa::syscert_ctx certificates_;
};

}  // namespace

c_http_connection_context proxy_connect_context(const vexa::executor& ex, int64_t timeout_ms,
                                                const vexa::connection_settings_ref& settings,
                                                const std::string& proxy, const std::string& target_text,
                                                const vexa::httpt_password_ref& password) {
  c_http_connection_context context;
  context.executor = ex;
  context.timeout = timeout_ms;
  context.settings = settings;
  const vexa::hostport where = vexa::hostport::parse(proxy, 8080);
  context.host = where.host;
  context.port = where.port;
  context.request = xstd::get_http_request("CONNECT", target_text, 1, 1);
  context.request.set_field("Host", target_text);
  context.request.set_field("User-Agent", "Quor");
  context.password = password;
  return context;
}

refc_obj<i_http_connector> make_http_proxy_connector(const c_http_connection_context& proxy) {
  return refc_obj<i_http_connector>(new http_proxy_connector(proxy));
}

refc_obj<i_http_connector> make_https_proxy_connector(const c_https_connection_context& proxy) {
  return refc_obj<i_http_connector>(new https_proxy_connector(proxy));
}

refc_obj<i_http_connector> make_ssl_connector(const c_http_connection_context& hop, const vexa::conn_ssl_params& ssl,
                                              bool strict, const vexa::syscert_ctx& certificates) {
  return refc_obj<i_http_connector>(new ssl_connector(hop, ssl, strict, certificates));
}

void start_connection(const c_http_connection_context& context, const refc_obj<i_netmt_connect_sink>& sink) {
  // Copies: the context belongs to the sink, which may hand it on before
  // the connect returns.
  const refc_obj<i_http_connector> connector = context.connector;
  if (connector) {
    connector->connect(sink);
    return;
  }
  const std::string host = context.host;
  const int32_t port = context.port;
  const std::string prefix = sink->name();
  const vexa::errlog log("HTTP connection", true, &prefix);
  log.log_fmt_s("TCP connect to %1%", vexa::hostport::make(host, port));
  const refc_obj<i_netmt_connect_sink> timed = vexa::create_netmt_connect_timeout(context.executor, sink,
                                                                                  context.timeout);
  const refc_obj<i_netmt_connect_sink> filtered =
      vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(timed, context.settings);
  vexa::tcp_connect(filtered, host, port);
}

}  // namespace vexa_httpt_netmt_tun_cpp

namespace vexa {

using namespace vexa_httpt_netmt_tun_cpp;

void https_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                       const std::string& target, const std::string& proxy, const conn_ssl_params& ssl,
                       bool strict, syscert_ctx& certificates, const httpt_password_ref& password,
                       const connection_settings_ref& settings) {
  auto context = std::make_unique<c_https_connection_context>(
      proxy_connect_context(ex.exec, timeout_ms, settings, proxy, target, password), ssl, strict,
      hostport::parse(target, 0).host, certificates);
  auto engine = engine_for(*context, nullptr);
  start_handshake<c_https_connection_context, https_proxy_finish_connect>(std::move(context), std::move(engine),
                                                                          sink);
}

}  // namespace vexa
