// A command of the peer's desktop plug-in that reached this side over the
// session's reliable channel and was forwarded to the desktop socket, for
// a peer of version 1, 5 or 10.

#include "socket_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  socket_fixture::feed(data, size, true);
  return 0;
}
