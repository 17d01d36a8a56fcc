// Any bytes as a recording file: the reader either gives records inside
// the input or throws its error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/exception.h"
#include "recording/recording_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto file = quor_recording::read_recording(std::string_view(reinterpret_cast<const char*>(data), size));
    size_t payload = 0;
    for (const auto& d : file.data) payload += d.payload.size();
    if (payload > size) __builtin_trap();
  } catch (const vexa::exception&) {
    // A malformed file.
  }
  return 0;
}
