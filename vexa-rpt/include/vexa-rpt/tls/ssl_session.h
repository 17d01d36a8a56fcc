#pragma once

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tls/ssl_context.h"

// TLS client sessions over any netmt connection (a TCP socket, a proxy
// tunnel). The session is a transport towards its user and a sink towards
// the connection below; the user's connect sink hears of it only once the
// handshake has finished.

namespace vexa {

struct ssl_session_options {
  // When set, the handshake runs on a queued executor over this one, so
  // that its public-key work does not hold up the other connections of the
  // connection's event thread. Empty: the connection's own executor.
  executor handshake_executor;
};

// A connect sink to hand to the factory of the connection below (directly
// or behind a connect time-out) in place of sink. When that connection
// arrives, a TLS client session on context runs its handshake over it and
// then reaches sink.accepted as the transport; a failure of the connection
// or of the handshake reaches sink.failed with the reason (the library's
// text for its errors, with the host name and the verification problems
// when the server's certificate does not verify) and closes the connection
// below. Exactly one outcome reaches sink.
//
// The session logs under "mbedTLS" (the negotiated version and suite, the
// certificates), each line headed by its name: the debug id (fmt_dbg_id)
// of sink's name, the tag "MBEDSSL" and a running number of the process's
// sessions. Once open, it ends with broken: the
// connection below broke, the peer closed the TLS stream (the library's
// close-notify text), or the input did not decrypt. The session sends no
// close-notify of its own; disconnect closes the connection below.
refc_obj<i_netmt_connect_sink> start_ssl_session(const refc_obj<i_netmt_connect_sink>& sink,
                                                 const refc_obj<i_ssl_context>& context,
                                                 const ssl_session_options& options);

}  // namespace vexa
