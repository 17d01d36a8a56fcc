// File-manager packets from the peer as the socket hands them over ("rpc"
// ioctls): requests, replies and whatever else the peer sends. Every
// request whose call id can be read must get a reply and nothing may read
// past the packet. The user never consents here (no page answers the
// question), so no request of the peer changes a file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "support/ft_sides.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ft_sides::side side(size > 0 && (data[0] & 1) != 0);
  side.open();
  netbuf packet = netbuf::from_string(std::string(reinterpret_cast<const char*>(data), size));
  vexa_packet<std::string>::push(packet, "rpc");
  vexa_packet<std::string>::push(packet, "ioctl");
  side.socket().received(packet);
  side.stop();
  return 0;
}
