#include "daemon/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/threads/thread.h"
#include "daemon/file_read.h"
#include "daemon/installation.h"
#include "../layout/test_hooks.h"

namespace vexa {
namespace {

constexpr int k_connection_timeout_ms = 5000;

bool set_blocking(int fd, bool blocking) {
  int non_blocking = blocking ? 0 : 1;
  return ::ioctl(fd, FIONBIO, &non_blocking) == 0;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("TMPDIR");
  return home ? home : "";
}

}  // namespace

// The server's accept loop: one connection at a time, each read, answered
// and closed before the next is accepted.
class pipe_server : public thread {
public:
  pipe_server(int listener, ipc& owner) : thread(false, "", 0), listener_(listener), owner_(owner) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listener_);
      throw exception::system_error("pipe_server", "pipe");
    }
    detach(0);
  }

  // Ends the thread after the connection it serves, then closes the wake
  // pipe and the listening socket.
  ~pipe_server() override {
    stopping_ = true;
    const char stop = 'X';
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    synchronize();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
  }

protected:
  void run() override {
    set_blocking(listener_, false);
    const timeval timeout{ipc::connection_timeout_ms() / 1000, (ipc::connection_timeout_ms() % 1000) * 1000};
    // Accepts first and waits only when nobody is waiting to connect: while
    // clients queue, a wait before each would cost a call per request.
    while (!stopping_) {
      // Not non-blocking: an accepted socket takes no status flags from
      // the listener.
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) > 0 && watched[1].revents != 0) return;
        continue;
      }
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::string request;
      if (ipc::read_frame(connection, request)) ipc::write_frame(connection, owner_.handle_connection(connection, request));
      ::close(connection);
    }
  }

private:
  int listener_;
  ipc& owner_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

ipc::ipc(const std::string& name, bool throw_on_failure, bool restricted) {
  if (open_socket(path_, name, true, listener_fd_, restricted, false)) return;
  if (throw_on_failure) throw exception::system_error("ipc", "socket");
}

ipc::~ipc() { close(); }

void ipc::serve() {
  if (listener_fd_ < 0) return;
  const int fd = listener_fd_;
  listener_fd_ = -1;
  listener_ = std::make_unique<pipe_server>(fd, *this);
}

void ipc::close() {
  if (listener_fd_ >= 0) {
    ::close(listener_fd_);
    listener_fd_ = -1;
  } else if (!listener_) {
    return;
  }
  listener_.reset();
  try {
    delete_file(path_);
  } catch (const exception&) {
  }
}

std::string ipc::handle_connection(int, const std::string& request) { return handle_request(request); }

bool ipc::open_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted,
                      bool in_home) {
  const std::string folder = in_home ? home_folder() + "/" : daemon_service::installation::get().socket_folder();
  path = folder + name + ".ipc";
  fd = -1;
  if (path.size() > k_max_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  return open_unix_socket(path, listen, fd, restricted);
}

bool ipc::write_frame(int fd, const std::string& body) {
  if (body.size() > k_max_frame) return false;
  uint32_t length = static_cast<uint32_t>(body.size());
  // Length and body leave in one call, so that the reader is woken once per
  // frame rather than once for the length and again for the body.
  iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(body.data()), body.size()}};
  iovec* next = parts;
  int left = body.empty() ? 1 : 2;
  while (left > 0) {
    const ssize_t put = ::writev(fd, next, left);
    if (put < 1) {
      if (put < 0 && errno == EINTR) continue;
      return false;
    }
    // A partial write goes on from the first byte not yet out.
    size_t done = static_cast<size_t>(put);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool ipc::read_frame(int fd, std::string& body) {
  uint32_t length = 0;
  if (!daemon_impl::read_all(fd, reinterpret_cast<char*>(&length), sizeof length) || length > k_max_frame) return false;
  body.resize(length);
  return daemon_impl::read_all(fd, body.data(), length);
}

bool ipc::sendCommandEx(const std::string& name, const std::string& request, int flags, std::string* reply) {
  static const errlog log("sendCommandEx");
  std::string path;
  int fd = -1;
  bool ok = open_socket(path, name, false, fd, false, (flags & k_in_home) != 0) && write_frame(fd, request) &&
            (!reply || read_frame(fd, *reply));
  const int saved = errno;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    errno = saved;
    log.log_fmt_s("%1%", system_error_string());
  }
  return ok;
}

int ipc::connection_timeout_ms() {
  const int* const test_timeout =
      daemon_impl::test_hooks::connection_timeout_ms ? daemon_impl::test_hooks::connection_timeout_ms() : nullptr;
  return test_timeout ? *test_timeout : k_connection_timeout_ms;
}

}  // namespace vexa
