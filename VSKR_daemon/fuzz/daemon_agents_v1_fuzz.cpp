// A byte stream as the service reads a first-generation agent's
// connection: frames cut from it, each message taken apart as a report of
// a pending run, as any other message, and its first field as the user id
// text of a session.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/agents/asession.h"
#include "base/core/exception.h"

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
  static const int stream = ::memfd_create("agent_frames", MFD_CLOEXEC);
  if (stream < 0 || ::ftruncate(stream, 0) != 0 || ::lseek(stream, 0, SEEK_SET) != 0) return 0;
  for (size_t at = 0; at < size;) {
    const ssize_t done = ::write(stream, data + at, size - at);
    if (done <= 0) return 0;
    at += static_cast<size_t>(done);
  }
  ::lseek(stream, 0, SEEK_SET);
  std::string message;
  while (agents::read_message(stream, message)) read_as_service(message);
  return 0;
}
