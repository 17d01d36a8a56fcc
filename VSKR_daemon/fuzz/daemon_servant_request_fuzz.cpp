// A byte stream as the agent's servant reads the first generation's
// service: frames cut from it, each taken apart as a run request.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/agents/servant.h"
#include "base/core/exception.h"
#include "frame_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  daemon_fuzz::for_each_frame(data, size, [](const std::string& body) {
    try {
      daemon_impl::agents_v1::pop_servant_request(body);
    } catch (const vexa::exception&) {
    }
    return true;
  });
  return 0;
}
