// An agent file of the sessions folder as the service reads it back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/instances.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  daemon_impl::process record;
  daemon_impl::decode_agent_file(std::string(reinterpret_cast<const char*>(data), size), record);
  return 0;
}
