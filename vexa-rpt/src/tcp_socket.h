#pragma once

#include <sys/socket.h>

#include <string>

#include "base/errlog.h"
#include "vexa-rpt/netmt.h"
#include "vexa-rpt/socket_event_listener.h"

// The TCP connection: the bottom transport of every connection chain. It
// lives on the event thread of its descriptor.

namespace vexa {

class tcp_socket /* : the settings bases, i_netmt_transport, i_socket_event_listener::i_sink */ {
public:
  // Takes the connected descriptor over; the creator makes it non-blocking.
  explicit tcp_socket(int descriptor);

  // On the connection's event thread, before the connection is handed out:
  // reads the addresses, logs "(ok) <kind> ...", registers the descriptor.
  // kind is "accept" or "connect". Throws on failure.
  void init(const char* kind);
  // handler.accepted(this connection, its own sink holder), on the event
  // thread after init.
  void accept_into(i_netmt_accept_connection& handler);
};

// A socket address for log lines: "{ss_family=AF_INET,sin_addr=...}".
std::string sockaddr_debug_text(const sockaddr_storage& address);

// The "NetMT UNIX" channel of the TCP layer.
const errlog& netmt_unix_log();

}  // namespace vexa
