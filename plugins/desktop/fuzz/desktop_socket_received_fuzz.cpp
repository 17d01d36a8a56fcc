// A message of the peer's desktop plug-in on the plug-in socket: stream
// data untagged, tagged "rfb" or "r" with a stream id, or a command tagged
// "c", for a peer of version 1, 5 or 10.

#include "socket_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  socket_fixture::feed(data, size, false);
  return 0;
}
