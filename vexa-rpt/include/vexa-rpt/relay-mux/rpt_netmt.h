#pragma once

#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/executor.h"
#include "vexa-rpt/tcp/netmt.h"

// The glue between the network layer (connect sinks, netmt transports and
// sinks) and the relay stack (rptTransport and rptTransportSink): the
// building blocks from which an automatic transport assembles every connect
// attempt.

namespace vexa {

// The outcome of one connect attempt, seen from the relay side. Hand the
// sink of get_connect_sink (wrapped in TLS starters, time-outs and socket
// settings as needed) to the network layer's connect call, then wait in
// get_transport. Every operation may be called from any thread.
//
// A connection that arrives becomes an rptTransport whose sink calls all
// run on the executor given to create, one at a time, holding the library
// lock; the transport's own operations hold the library lock too, so a
// relay sink may call back into its transport on the same thread.
class rpt_netmt_connect_sink : public virtual refc_obj_class {
public:
  // Blocks without a time limit until the attempt has an outcome. Throws a
  // copy of the network layer's failure, else returns the transport. One
  // call per attempt.
  virtual object<rptTransport> get_transport() = 0;
  // Stores user_sink (replacing an earlier one) as the sink the connection
  // gets, and returns this object's network connect-sink view.
  virtual refc_obj<i_netmt_connect_sink> get_connect_sink(const object<rptTransportSink>& user_sink) = 0;
  ~rpt_netmt_connect_sink() override = default;

  // name: what the network layer and the wrappers write in their log
  // lines. An empty executor delivers the connection's events on the
  // network layer's own thread.
  static refc_obj<rpt_netmt_connect_sink> create(const std::string& name, const qexecutor& executor);
};

// The next of a process-wide ring of queued executors (as many as there are
// hardware threads, all draining on the scheduler pool), taken in turn. An
// automatic transport takes one for its whole life, so all the callbacks
// of its connections run one at a time and in order. The ring is made by
// the connection module's start-up (vexa::init_conn); before it this
// throws vexa::exception "conn_pool_next_queued".
executor conn_pool_next_queued();

// Socket settings for a connection right after it connects: a send limit
// of mtu bytes per write and a send buffer of one and a half times that
// (raised to the smallest buffer the system grants exactly). An mtu of 0
// or less changes nothing. Settings that cannot be applied (a connection
// that is no TCP socket) are logged under "AutoTransport" and leave the
// connection as it is. Install with
// i_netmt_connection_settings::create_netmt_connect_sink_filter.
refc_obj<i_netmt_connection_settings> create_tcp_socket_csettings(int32_t mtu);

}  // namespace vexa
