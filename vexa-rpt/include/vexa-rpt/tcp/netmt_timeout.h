#pragma once

#include <cstdint>

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/tcp/netmt.h"

namespace vexa {

// Connect time-outs: a connect sink that fails the attempt with
// "connection timeout" when no outcome came within timeout_ms. Exactly one
// outcome reaches sink, whichever of the time-out and the factory comes
// first; a connection that arrives after the time-out is disconnected.
// The time-out task runs on ex (an empty executor: the scheduler thread).
// A time-out of zero or less is due at once.

// The clock starts now. The caller hands the result to the factory in
// place of sink. Throws vexa::exception when the time-out task cannot be
// scheduled.
refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout(const executor& ex,
                                                            const refc_obj<i_netmt_connect_sink>& sink,
                                                            int64_t timeout_ms);

// The two-stage form, for a time-out that is to cover a later stage (a TLS
// handshake) but not the connect below it. The returned sink wraps sink;
// its clock does not run yet. The caller builds the next stage reporting to
// it and passes that stage to frontend_out's wrap: the sink wrap returns
// goes to the factory, and starts the clock when the factory delivers its
// connection.
refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout_wrapped(
    refc_obj<i_netmt_connect_sink_frontend>& frontend_out, const executor& ex,
    const refc_obj<i_netmt_connect_sink>& sink, int64_t timeout_ms);

}  // namespace vexa
