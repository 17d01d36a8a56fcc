// The update package as its launcher reads it, with a small cap on what
// the packed files may unpack to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "update_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string package(reinterpret_cast<const char*>(data), size);
  update_package::file_list files;
  try {
    files = update_package::read(package, 16u << 20);
  } catch (const vexa::exception&) {
    return 0;
  }
  for (const auto& file : files)
    if (file.first.empty() || file.first.front() == '/' || file.first.find("..") != std::string::npos) std::abort();
  return 0;
}
