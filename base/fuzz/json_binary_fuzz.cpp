// The binary json form popped from a packet field, as RPC payloads and
// plug-in messages bring it, in both string kinds. A value that pops must
// push and pop again as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const bool netbuf_strings : {false, true}) {
    netbuf in = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
    quorjson::element value;
    try {
      value.pop(in, netbuf_strings);
    } catch (const vexa::exception&) {
      continue;
    }
    netbuf image;
    value.push(image);
    quorjson::element again;
    again.pop(image, netbuf_strings);
    if (!image.empty() || !value.equal(again)) std::abort();
  }
  return 0;
}
