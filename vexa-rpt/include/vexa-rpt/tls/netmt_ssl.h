#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/conn_ssl_params.h"
#include "vexa-rpt/tls/ssl_context.h"

// The TLS starters that connect attempts put between a connection factory
// and their connect sink: each returns the connect sink to hand to the
// factory, which starts a TLS client session on the connection and reports
// that session, not the raw connection, to sink (see start_ssl_session).
//
// The connection's TLS parameters shape the session: a protocol interval
// replaces both version bounds, a list of "0x" suite ids replaces the
// suites, and any other non-empty cipher text is used as a cipher string.
// Parameters that are not given leave the defaults. Each starter logs under
// "mbedTLS" which kind of TLS it starts.

namespace vexa {

// TLS that accepts any server certificate and checks no host name.
refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available(const refc_obj<i_netmt_connect_sink>& sink,
                                                          const conn_ssl_params& params);

// TLS whose server must present a chain that ends in one of the system's
// roots and names host. Throws vexa::exception when the roots cannot be
// loaded, and "Cannot use empty hostname for X509 check" for an empty host.
refc_obj<i_netmt_connect_sink> netmt_strict_ssl(const refc_obj<i_netmt_connect_sink>& sink,
                                               const conn_ssl_params& params, syscert_ctx certificates,
                                               const std::string& host);

// The same with a time-out of timeout_ms that starts when the connection
// below arrives, so it bounds the TLS handshake but not the connect: when
// the session has not been reported by then, sink gets failed
// ("connection timeout"). The time-out task runs on ex.
refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available_timeout_wrapped(
    const executor& ex, int64_t timeout_ms, const refc_obj<i_netmt_connect_sink>& sink, const conn_ssl_params& params);
refc_obj<i_netmt_connect_sink> netmt_strict_ssl_timeout_wrapped(const executor& ex, int64_t timeout_ms,
                                                               const refc_obj<i_netmt_connect_sink>& sink,
                                                               const conn_ssl_params& params,
                                                               syscert_ctx certificates, const std::string& host);

}  // namespace vexa
