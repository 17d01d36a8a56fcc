#pragma once

#include <string>

#include "base/core/refc.h"
#include "vexa-rpt/tcp/netmt.h"

// The settings of one TCP connection, reachable through any transport chain
// that ends in one.

namespace vexa {

// The six settings. On a TCP connection each change is applied later, on
// the connection's event thread; a buffer size the kernel does not grant
// exactly closes the connection.
class tcp_socket_settings {
public:
  virtual ~tcp_socket_settings() = default;
  // Kernel buffer sizes (SO_SNDBUF, SO_RCVBUF), insisting on the exact size.
  virtual void set_send_buffer(int bytes) = 0;
  virtual void set_receive_buffer(int bytes) = 0;
  virtual void set_no_delay(bool on) = 0;
  virtual void set_keep_alive(bool on) = 0;
  // The largest number of bytes one send call writes (0 or less: 65535).
  virtual void set_max_send(int bytes) = 0;
  // Received bytes a sink may hold unhandled before reading pauses (0 or
  // less: no pausing).
  virtual void set_max_unhandled(int bytes) = 0;
};

// The settings and the two socket addresses. Each output is filled only
// when its pointer is not null: the address text, the port and the address
// with its port ("10.0.0.1:443", "[2001:db8::1]:443"). Throws
// exception::function("get_address") / ("get_port") / ("get_addressport")
// for an address that is neither IPv4 nor IPv6.
class tcp_socket_interface : public tcp_socket_settings {
public:
  virtual void get_local_address(std::string* address = nullptr, int* port = nullptr,
                                 std::string* address_port = nullptr) = 0;
  virtual void get_remote_address(std::string* address = nullptr, int* port = nullptr,
                                  std::string* address_port = nullptr) = 0;
};

class i_tcp_socket_interface_handle : public virtual tcp_socket_interface, public virtual refc_obj_class {
public:
  ~i_tcp_socket_interface_handle() override = default;
};

// A settings interface that speaks the "tcpip::tcp" control requests
// through transport. Throws exception::function("get_tcp_socket_interface")
// when the chain answers "tcpip::tcp" with nothing, and passes on what the
// request throws ("ioctl" from a chain that does not end in TCP). Its
// setters throw the error named after themselves when a request is not
// answered.
refc_obj<i_tcp_socket_interface_handle> get_tcp_socket_interface(const refc_obj<i_netmt_transport>& transport);

}  // namespace vexa
