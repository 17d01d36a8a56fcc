// A byte stream as the agent's servant reads the first generation's
// service: frames cut from it, each taken apart as a run request.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/agents/servant.h"
#include "base/core/exception.h"
#include "daemon/agent_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = daemon_impl::agent_protocol;
  static const int stream = ::memfd_create("servant_frames", MFD_CLOEXEC);
  if (stream < 0 || ::ftruncate(stream, 0) != 0 || ::lseek(stream, 0, SEEK_SET) != 0) return 0;
  for (size_t at = 0; at < size;) {
    const ssize_t done = ::write(stream, data + at, size - at);
    if (done <= 0) return 0;
    at += static_cast<size_t>(done);
  }
  ::lseek(stream, 0, SEEK_SET);
  std::string body;
  while (proto::read_frame(stream, body) == proto::frame_status::ok) {
    try {
      daemon_impl::agents_v1::pop_servant_request(body);
    } catch (const vexa::exception&) {
    }
  }
  return 0;
}
