// A byte stream as the service reads a first-generation agent's
// connection: frames cut from it, each message taken apart as a report of
// a pending run, as any other message, and its first field as the user id
// text of a session.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/agents/asession.h"
#include "base/core/exception.h"
#include "frame_input.h"

namespace {

namespace agents = daemon_impl::agents_v1;

void read_as_service(const std::string& message) {
  for (const bool pending : {true, false}) {
    try {
      const agents::agent_message read =
          agents::read_agent_message(message, [pending](const std::string&) { return pending; });
      agents::uid_of(read.key);
    } catch (const vexa::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int stream = daemon_fuzz::input_stream(data, size);
  if (stream < 0) return 0;
  std::string message;
  while (agents::read_message(stream, message)) read_as_service(message);
  return 0;
}
