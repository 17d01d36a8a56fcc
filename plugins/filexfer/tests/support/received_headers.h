#pragma once

#include <cstdint>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"

// The rest of a received file's header as a synchronising sender writes
// it, after the name and the file mark are taken off.
namespace received_headers {

inline netbuf sync_header(uint64_t size, int64_t modified, int64_t third = 0, bool folder = false) {
  netbuf header;
  vexa_packet<long long>::push(header, folder ? 1 : 0);
  vexa_packet<long long>::push(header, third);
  vexa_packet<long long>::push(header, modified);
  vexa_packet<unsigned long long>::push(header, size);
  return header;
}

}  // namespace received_headers
