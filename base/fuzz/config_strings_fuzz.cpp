// String lists read from configuration files, which other programs and
// users may have written. What reads as a list must survive being written
// back and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/config/config_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> list;
  if (!xstd::parse_config_strings(text, list)) {
    if (!list.empty()) std::abort();
    return 0;
  }
  std::vector<std::string> again;
  if (!xstd::parse_config_strings(xstd::config_strings_text(list), again) || again != list) std::abort();
  return 0;
}
