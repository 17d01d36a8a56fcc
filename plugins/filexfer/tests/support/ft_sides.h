#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "filexfer/bundle_description.h"
#include "filexfer/filexfer_session.h"
#include "filexfer/filexfer_socket.h"
#include "ft_program_side.h"
#include "two_sides.h"

// Two file-transfer plug-ins in one test program, each on a real session
// program (without a session) under the real host's state tree, joined by
// a loopback pair of plug-in sockets that can hold and count the packets.

namespace ft_sides {

inline void start_host() {
  static const bool started = [] {
    // The bundle's own description, so that its settings are the shipped ones.
    two_sides::add_schema("filexfer", ft::plugin_description);
    return true;
  }();
  (void)started;
}

// A side of the engine linked into the test, on the tests' host.
class side : public program_side {
public:
  explicit side(bool client) : program_side((start_host(), client), filexfer_session_new) {}

  filexfer_socket& open() { return *static_cast<filexfer_socket*>(&open_socket()); }
  filexfer_socket& socket() const { return *static_cast<filexfer_socket*>(&socket_sink()); }
  ft::transfer_session& transfer_session() const { return *socket().transfer_session().get(); }
};

// An ioctl packet's bytes, as the peer sends it.
inline std::string ioctl_bytes(const std::string& name, netbuf arguments = {}) {
  return ft::ioctl_packet(name, std::move(arguments)).to_string();
}

}  // namespace ft_sides
