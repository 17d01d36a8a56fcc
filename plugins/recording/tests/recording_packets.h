#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"

// A plug-in's "rec.data" packet: the payload, then channel, kind and source.
inline netbuf rec_data(const std::string& payload, const std::string& kind = "vnc", const std::string& source = "desk",
                       const std::string& channel = "0") {
  netbuf packet = netbuf::from_string(payload);
  vexa_packet<std::string>::push(packet, channel);
  vexa_packet<std::string>::push(packet, kind);
  vexa_packet<std::string>::push(packet, source);
  return packet;
}
