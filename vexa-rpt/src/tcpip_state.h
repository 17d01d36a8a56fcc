#pragma once

#include "base/thread_pool.h"
#include "base/refc.h"
#include "vexa-rpt/socket_event_listener.h"

// The threads and pools of the TCP layer, built once by netmt_tcpip_init.
// An object with descriptor fd belongs to event thread number fd mod N,
// chosen once when it is made.

namespace vexa {

struct tcpip_thread_context;

namespace tcpip {

// N, the number of connection (and of listening) event threads.
int thread_count();
// The connection event thread context of a connected socket or a pending
// connect.
tcpip_thread_context& connection_context(int descriptor);
// Its event thread.
const refc_obj<i_socket_event_listener>& connection_thread(int descriptor);
// The listening event thread of a listening socket.
const refc_obj<i_socket_event_listener>& listening_thread(int descriptor);
// Name resolution and connect set-up.
thread_pool& connect_pool();
// Connect decisions.
thread_pool& worker_pool();

}  // namespace tcpip
}  // namespace vexa
