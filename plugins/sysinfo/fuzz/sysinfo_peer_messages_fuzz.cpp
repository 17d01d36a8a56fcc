// One message of the peer's system information plug-in: the first byte
// picks the modern dispatcher on a socket with a collector (even) or the
// legacy one on a socket in compatibility mode (odd); the rest is the
// message.

#include <cstddef>
#include <cstdint>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "sysinfo/peer_messages.h"
#include "../tests/recording_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  netbuf message = netbuf::from_buffer(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  sysinfo_fakes::keys_collector collector;
  const bool legacy = (data[0] & 1) != 0;
  sysinfo_fakes::recording_target target(legacy ? nullptr : &collector);
  try {
    if (legacy)
      quor_sysinfo::on_legacy_message(std::move(message), target);
    else
      quor_sysinfo::on_message(std::move(message), target);
  } catch (const vexa::exception&) {
    // The message's task ends here.
  }
  return 0;
}
