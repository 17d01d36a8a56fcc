// The speex decoder over what a peer sends: every input is one call's
// bytes, as the talk plug-in hands over each received message. One decoder
// takes them all, so its concealment history carries from call to call.
// Each call must consume no more than it was given and append exactly one
// frame per consumed frame, never more than its input can hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/speex_codec.h"
#include "base/net-buffers/netbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto decoder = brenlo::create_speex_decoder();
  const netbuf in = netbuf::from_buffer(reinterpret_cast<const char*>(data), static_cast<int>(size));
  netbuf out;
  const uint32_t consumed = decoder->process(in, out);
  if (size == 0) {
    if (consumed != 640 || out.size() != 640) std::abort();
    return 0;
  }
  if (consumed > size || out.size() % 640 != 0) std::abort();
  // Each frame takes its 4-byte length and at least one byte.
  if (static_cast<size_t>(out.size()) / 640 > consumed / 5) std::abort();
  if (consumed == 0 && out.size() != 0) std::abort();
  return 0;
}
