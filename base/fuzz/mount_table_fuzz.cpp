// Mount tables as the kernel writes them (mountinfo), read for the local
// volumes: odd lines are skipped, never trusted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/system/local_volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const vexa::mount_entry& entry : vexa::parse_mountinfo(text)) {
    // Unescaping only ever shortens a field.
    if (entry.mount_point.size() > size || entry.source.size() > size) std::abort();
    (void)vexa::is_local_volume_type(entry.fs_type);
  }
  return 0;
}
