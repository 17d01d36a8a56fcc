// One packet of the peer's port forwarding plug-in, as the socket reads it.

#include <cstddef>
#include <cstdint>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "port_forward/peer_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netbuf packet = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  try {
    quor_port_forward::read_peer_message(packet);
  } catch (const vexa::exception&) {
    // The socket drops such a packet.
  }
  return 0;
}
