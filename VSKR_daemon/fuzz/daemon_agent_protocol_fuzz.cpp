// A byte stream as either end of the agent connection reads it: frames cut
// from it, each packet taken apart as the service reads an agent's message
// and as the agent reads a service request.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "daemon/agent_protocol.h"
#include "frame_input.h"

namespace {

namespace proto = daemon_impl::agent_protocol;

void read_as_service(std::string packet) {
  try {
    const std::string command = proto::pop_text(packet);
    if (command == "hello") proto::pop_hello(packet);
    if (command == "console") proto::pop_console(packet);
    if (command == "cb") {
      proto::pop_text(packet);
      proto::pop_report(packet);
    }
  } catch (const vexa::exception&) {
  }
}

void read_as_agent(std::string packet) {
  try {
    proto::pop_text(packet);
    if (proto::pop_text(packet) == "run") proto::pop_run(packet);
  } catch (const vexa::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  daemon_fuzz::for_each_frame(data, size, [](const std::string& body) {
    read_as_service(body);
    read_as_agent(body);
    return true;
  });
  return 0;
}
