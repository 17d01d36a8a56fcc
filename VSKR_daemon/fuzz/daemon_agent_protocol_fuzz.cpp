// A byte stream as either end of the agent connection reads it: frames cut
// from it, each packet taken apart as the service reads an agent's message
// and as the agent reads a service request.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "daemon/agent_protocol.h"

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
  static const int stream = ::memfd_create("agent_frames", MFD_CLOEXEC);
  if (stream < 0 || ::ftruncate(stream, 0) != 0 || ::lseek(stream, 0, SEEK_SET) != 0) return 0;
  for (size_t at = 0; at < size;) {
    const ssize_t done = ::write(stream, data + at, size - at);
    if (done <= 0) return 0;
    at += static_cast<size_t>(done);
  }
  ::lseek(stream, 0, SEEK_SET);
  std::string body;
  while (proto::read_frame(stream, body) == proto::frame_status::ok) {
    read_as_service(body);
    read_as_agent(body);
  }
  return 0;
}
