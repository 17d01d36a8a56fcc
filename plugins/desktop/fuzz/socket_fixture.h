#pragma once

// The desktop sockets the receive-path fuzz targets feed: one per peer
// version 1, 5 and 10 (the three channel forms), each with streams 0 and 3,
// made once for the process. The first byte of an input picks the socket,
// the rest is the message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../tests/support/socket_pair.h"
#include "base/net-buffers/netbuf.h"
#include "desktop/desktop_socket.h"

namespace socket_fixture {

// A stream that takes whatever reaches it.
class quiet_stream final : public desktop::sink {
public:
  void stop() override {}
  void received(const netbuf&) override {}
  std::string ioctl(const std::string&, const std::string&) override { return {}; }
  void start() override {}
};

struct sockets {
  sockets() {
    socket_pair::start_host();
    const int32_t versions[] = {1, 5, 10};
    for (int i = 0; i < 3; ++i) {
      sides[i] = std::make_unique<socket_pair::side>("desktop_fuzz.s" + std::to_string(i), i == 0);
      sides[i]->create_socket(versions[i]);
      auto& socket = *static_cast<desktop_socket*>(sides[i]->socket.raw());
      for (const int32_t id : {0, 3}) socket.add_stream(id, vexa::refc_obj<desktop::sink>(new quiet_stream));
    }
  }
  std::unique_ptr<socket_pair::side> sides[3];
};

// Hands the input's message to the socket it picks, on the plug-in socket
// or as a forwarded command.
inline void feed(const uint8_t* data, size_t size, bool forwarded) {
  static sockets* const all = new sockets;  // lives to the end of the process
  if (size == 0) return;
  socket_pair::side& side = *all->sides[data[0] % 3];
  netbuf message = netbuf::from_buffer(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  if (forwarded) {
    side.socket->local_message(message.get_ptr());
  } else {
    side.socket->received(message.get_ptr());
  }
  // What the socket sends back would pile up over a long run.
  side.sent.clear();
}

}  // namespace socket_fixture
