// The frames of the local message channel as the other process writes
// them: the bytes go through a socket pair and are read as the reading
// task reads them, until the stream ends or a length ends the connection.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "base/net-buffers/netbuf.h"
#include "desktop/ipc2.h"
#include "../src/ipc/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  std::thread writer([&] {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::send(ends[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  {
    vexa::ipc2::frame_reader frames(ends[0]);
    netbuf message;
    int64_t length = 0;
    while (frames.read_length(length) && length > 0 && length <= vexa::ipc2::max_message_size &&
           frames.read_payload(length, message)) {
      if (message.size() != length) __builtin_trap();
      message.clear();
    }
  }
  // A writer still blocked on a full socket fails once no one reads.
  ::close(ends[0]);
  writer.join();
  ::close(ends[1]);
  return 0;
}
