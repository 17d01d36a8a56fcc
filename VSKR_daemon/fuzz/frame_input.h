#pragma once

// The fuzz input as the agent link's reader sees it: a descriptor to read
// from, and the frames cut from it by the link's own frame reader.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/agent_protocol.h"

namespace daemon_fuzz {

// The input as a byte stream: a memory file holding its bytes, positioned
// at the start. The file is made once and refilled for every input, so
// that a run does not use up descriptors. -1 when it cannot be made or
// filled; the input is then skipped.
inline int input_stream(const uint8_t* data, size_t size) {
  static const int stream = ::memfd_create("fuzz_input", MFD_CLOEXEC);
  if (stream < 0 || ::ftruncate(stream, 0) != 0 || ::lseek(stream, 0, SEEK_SET) != 0) return -1;
  for (size_t at = 0; at < size;) {
    const ssize_t done = ::write(stream, data + at, size - at);
    if (done <= 0) return -1;
    at += static_cast<size_t>(done);
  }
  if (::lseek(stream, 0, SEEK_SET) != 0) return -1;
  return stream;
}

// Hands each frame body of the input to each, in order, as a connection
// reads them: until the input ends, a frame is cut short or announces more
// than the bound, or each returns false.
template <class F>
void for_each_frame(const uint8_t* data, size_t size, F&& each) {
  const int stream = input_stream(data, size);
  if (stream < 0) return;
  std::string body;
  while (daemon_impl::agent_protocol::read_frame(stream, body) == daemon_impl::agent_protocol::frame_status::ok) {
    if (!each(body)) return;
  }
}

}  // namespace daemon_fuzz
