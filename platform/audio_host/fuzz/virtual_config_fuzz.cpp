// The virtual host's file: any text either gives devices or is refused
// with a reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "audio_host/virtual_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto config = audio_host::parse_virtual_config(std::string(reinterpret_cast<const char*>(data), size));
    for (const auto& device : config.devices) {
      if (device.id.empty() && device.name.empty()) __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
