#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "vexa-rpt/http-tunnels/httpt_auth_engine.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/conn_ssl_params.h"
#include "vexa-rpt/tls/ssl_context.h"

// Connections to a relay server through HTTP, for networks that let only
// web traffic out: a CONNECT request through a web proxy, a WebSocket
// upgrade, or a GET/POST long-poll tunnel, each optionally inside TLS or
// with TLS inside. Every factory starts the connection and returns; exactly
// one failed or accepted reaches sink later, accepted with the finished
// tunnel as the transport.
//
// timeout_ms bounds the TCP connect, the TLS handshake and every idle
// pause of the HTTP exchange. target and proxy are "host", "host:port" or
// "[v6]:port"; a proxy without a port is port 8080. password, when set,
// answers the proxy's requests for credentials; settings, when set, are
// applied to the TCP connection that the factory opens. strict: verifying
// TLS (system roots and the host name) instead of opportunistic TLS.
// Where ssl is a pointer, a non-null one runs verifying TLS inside the
// tunnel, end to end with the relay server.

namespace vexa {

using httpt_password_ref = refc_obj<httpt_auth_engine::i_httpt_password>;
using connection_settings_ref = refc_obj<i_netmt_connection_settings>;

// CONNECT through the proxy, then TLS on the tunnel.
void https_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                       const std::string& target, const std::string& proxy, const conn_ssl_params& ssl,
                       bool strict, syscert_ctx& certificates, const httpt_password_ref& password,
                       const connection_settings_ref& settings);

// WebSocket tunnel over plain TCP.
void wstun_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                 const std::string& target, const conn_ssl_params* ssl, syscert_ctx& certificates,
                 const httpt_password_ref& password, const connection_settings_ref& settings);

// WebSocket tunnel over TLS.
void wsstun_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                  const std::string& target, const conn_ssl_params& ssl, bool strict, syscert_ctx& certificates,
                  const httpt_password_ref& password, const connection_settings_ref& settings);

// CONNECT through the proxy, then a WebSocket tunnel.
void wstun_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                       const std::string& target, const std::string& proxy, const conn_ssl_params* ssl,
                       syscert_ctx& certificates, const httpt_password_ref& password,
                       const connection_settings_ref& settings);

// CONNECT through the proxy, TLS, then a WebSocket tunnel.
void wsstun_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                        const std::string& target, const std::string& proxy, const conn_ssl_params& ssl,
                        bool strict, syscert_ctx& certificates, const httpt_password_ref& password,
                        const connection_settings_ref& settings);

// GET/POST tunnel straight to the server. pattern is the load-balancer
// host pattern that the first answer's "Server" field may retarget to.
void httpt_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                 const std::string& target, const std::string& pattern, const conn_ssl_params* ssl,
                 syscert_ctx& certificates, const httpt_password_ref& password,
                 const connection_settings_ref& settings);

// GET/POST tunnel through the proxy, with absolute request URLs.
void httpt_proxy_netmt(const qexecutor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink,
                       const std::string& target, const std::string& proxy, const std::string& pattern,
                       const conn_ssl_params* ssl, syscert_ctx& certificates, const httpt_password_ref& password,
                       const connection_settings_ref& settings);

}  // namespace vexa
