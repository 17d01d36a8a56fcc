// A reply from a user's job manager socket as the daemon frames and reads
// it: the bytes so far, then the first record of a whole reply.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "daemon/launchd_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string received(reinterpret_cast<const char*>(data), size);
  try {
    if (osx::launchd::reply_bytes_missing(received) == 0) osx::launchd::reply_record_of(received);
  } catch (const vexa::exception&) {
    // Refused replies are the daemon's normal answer to garbage.
  }
  return 0;
}
