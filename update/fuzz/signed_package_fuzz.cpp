// The signed program package that the update server streams: read as the
// update run reads it, and the parts assembled into a cache of the run's
// own when it reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "update/client/signed_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::construct_signed_parts parts;
  std::string signature;
  try {
    vexa::read_signed_package(netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size)), parts,
                              signature);
  } catch (const vexa::exception&) {
    return 0;
  }
  // Each part took bytes of the input.
  if (parts.chunks.size() > size) std::abort();
  return 0;
}
