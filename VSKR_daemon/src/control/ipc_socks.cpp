#include "daemon/ipc_socks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "daemon/agent_protocol.h"
#include "daemon/daemon_main.h"
#include "daemon/ipc.h"
#include "socket_calls.h"

namespace daemon_impl {

ipc_socks::ipc_socks(bool server) {
  int ends[2] = {-1, -1};
  if (retry_eintr([&] { return ::pipe2(ends, O_CLOEXEC); }) != 0)
    throw vexa::exception::system_error("ipc_socks", "pipe");
  wake_read_ = ends[0];
  wake_write_ = ends[1];

  std::string path;
  int fd = -1;
  if (!vexa::ipc::open_socket(path, daemon_service::agent_socket_name(), server, fd, false, false)) {
    const int saved = errno;
    ::close(wake_read_);
    ::close(wake_write_);
    errno = saved;
    throw vexa::exception::system_error("ipc_socks", "socket");
  }
  socket_ = fd;
  // Only the listener owns the socket file; an agent must never delete the
  // service's.
  if (server) path_ = path;
}

ipc_socks::~ipc_socks() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  wake_read_ = -1;
  wake_write_ = -1;
  close_socket();
}

bool ipc_socks::wait_event() {
  for (;;) {
    const int fd = socket_;
    // A closed socket counts as an event, so that the loop reads, fails and
    // ends instead of waiting for a wake that may never come.
    if (fd < 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) continue;
    if (fds[1].revents == 0) return true;
    char byte = 0;
    retry_eintr([&] { return ::read(wake_read_, &byte, 1); });
    return false;
  }
}

void ipc_socks::wake() {
  if (wake_write_ < 0) return;
  const char byte = 'X';
  retry_eintr([&] { return ::write(wake_write_, &byte, 1); });
}

void ipc_socks::send_packet(const std::string& packet) {
  const vexa::rec_lock hold(lock_);
  const int fd = socket_;
  if (fd < 0 || !agent_protocol::write_frame(fd, packet)) throw vexa::exception("cannot send");
}

void ipc_socks::close_socket() {
  int fd = -1;
  std::string path;
  {
    const vexa::rec_lock hold(lock_);
    fd = socket_.exchange(-1);
    path.swap(path_);
  }
  if (fd >= 0) {
    // A loop polling this descriptor on another thread is not woken by
    // close alone; the shutdown makes the socket readable (end of file)
    // for it first.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  if (!path.empty()) {
    try {
      vexa::delete_file(path);
    } catch (const vexa::exception&) {
      // A file someone else removed first is as good as removed.
    }
  }
}

}  // namespace daemon_impl
