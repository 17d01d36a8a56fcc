#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa-rpt/tcp/netmt.h"

// Outgoing TCP connections and TCP listeners.

namespace vexa {

// While not 0 the TCP layer writes its "NetMT UNIX" log lines (resolver,
// connect, accept/connect set-up, bind). On at start.
extern uint8_t g_netmt_tcpip_resolver_log;

// Resolves host (empty: the local host) on the connect pool and tries the
// resolved addresses in the resolver's order, a new attempt every 500 ms
// while none has connected and at once when all started ones failed. The
// first that connects is handed to sink.accepted on its event thread;
// otherwise sink.failed gets the first failure ("invalid port <port>" for a
// port outside 0..65535, "getaddrinfo error: ..." when the name does not
// resolve). Returns at once.
void tcp_connect(const refc_obj<i_netmt_connect_sink>& sink, const std::string& host, int port);

// One listening socket's local port.
struct tcp_port_type {
  int32_t port = 0;
  bool is_ipv4 = false;
};

// A running listener; releasing the last reference stops accepting.
// Connections accepted before stay open.
class i_tcp_listener : public virtual refc_obj_class {
public:
  // Appends one entry per listening socket whose address can be read.
  virtual void get_port_type(std::vector<tcp_port_type>& out) = 0;
  ~i_tcp_listener() override = default;

  // tcp_bind_staged::create followed by start.
  static refc_obj<i_tcp_listener> create(const refc_obj<i_netmt_accept_connection>& handler, int port,
                                         const std::string& address);
};

// Listening in two stages, so that an address in use surfaces before any
// accept handler exists.
class tcp_bind_staged {
public:
  tcp_bind_staged(const tcp_bind_staged&) = delete;
  tcp_bind_staged& operator=(const tcp_bind_staged&) = delete;
  virtual ~tcp_bind_staged() = default;

  // Starts accepting into handler and hands the listener out; the staged
  // object is spent afterwards.
  virtual refc_obj<i_tcp_listener> start(const refc_obj<i_netmt_accept_connection>& handler) = 0;

  // Resolves address (empty: every local address) with port (0: chosen by
  // the system), binds and listens on every resulting address. Throws the
  // first error when none could be bound, "invalid port <port>" for a port
  // outside 0..65535 and "getaddrinfo error: ..." when the address does not
  // resolve.
  static std::unique_ptr<tcp_bind_staged> create(int port, const std::string& address);

protected:
  tcp_bind_staged() = default;
};

}  // namespace vexa
