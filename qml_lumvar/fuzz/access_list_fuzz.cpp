// The machine's list of Evrion computers granted access, read as the main
// view reads it: a packed count and strings, whatever the stored file
// holds. No id may come from anywhere but the input, and no more ids than
// the input has bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "qml_lumvar/services/grid_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::set<std::string> ids;
  lumvar_qml::unpack_access_list(input, ids);
  if (ids.size() > size) std::abort();
  for (const std::string& id : ids)
    if (input.find(id) == std::string::npos) std::abort();
  return 0;
}
