#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/core/refc.h"
#include "base/threads/thread_pool.h"
#include "tcp_settings.h"
#include "vexa-rpt/tcp/socket_event_listener.h"

// The threads and pools of the TCP layer, built once by netmt_tcpip_init.
// An object with descriptor fd belongs to event thread number fd mod N,
// chosen once when it is made.

namespace vexa {

// One connection event thread and what its connections share there.
struct tcpip_thread_context {
  refc_obj<i_socket_event_listener> listener;
  tcpip_common::tcp_socket_global_settings settings;
  // Changes for every open connection posted to the thread and not yet
  // applied: a send at once on one of its connections must not overtake
  // them.
  std::atomic<int32_t> settings_on_the_way{0};
  // Scratch room for gathered sends, IOV_MAX entries; used only on the
  // thread.
  std::vector<iovec> send_vector;
};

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
// The process-wide defaults: for connections registered from now on, and
// for those as well as every open connection.
vexa::tcp_socket_settings& settings_for_new_sockets();
vexa::tcp_socket_settings& settings_for_all_sockets();

}  // namespace tcpip
}  // namespace vexa
