// Inflating compressed data from outside, in the zlib and the gzip format,
// pushed in the pieces it arrives in. Output may pass the push limit by one
// output step at most.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int k_limit = 1 << 20;
  for (const bool gzip : {false, true}) {
    vexa::zlib_decompress inflater(gzip, k_limit);
    for (const netbuf& piece : fuzz_support::deliveries(data, size)) {
      netbuf out;
      try {
        if (!inflater.push(out, piece)) break;
      } catch (const vexa::exception&) {
        if (static_cast<uint64_t>(out.size()) > k_limit + vexa::network_chunk) std::abort();
        break;
      }
      if (out.size() > k_limit) std::abort();
    }
  }
  return 0;
}
