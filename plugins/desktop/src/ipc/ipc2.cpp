#include "desktop/ipc2.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/threads/thread.h"
#include "desktop/ipc_socket.h"
#include "frame_reader.h"

namespace vexa::ipc2 {
namespace {

const vexa::errlog g_loop_log("socket accept loop");
const vexa::errlog g_link_log("ipc_link");
const vexa::errlog g_server_log("ipc2_pipe_server");

// Writes every piece, in order, with as few calls as the socket allows:
// a frame written in one call wakes its reader once, not once per piece.
bool write_all(int fd, std::vector<iovec>& pieces) {
  size_t first = 0;
  while (first < pieces.size()) {
    msghdr header{};
    header.msg_iov = pieces.data() + first;
    header.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (; first < pieces.size() && size_t(n) >= pieces[first].iov_len; ++first) n -= ssize_t(pieces[first].iov_len);
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + n;
      pieces[first].iov_len -= size_t(n);
    }
  }
  return true;
}

// One connection. close shuts the socket down, which wakes a reading task
// blocked on it; the descriptor itself goes with the last reference, so
// that the reading task never reads a number the process has reused.
class connection final : public transport {
public:
  explicit connection(int fd) : fd_(fd), open_(fd >= 0) {}
  ~connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  void add_ref() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  bool send(const netbuf& message) override {
    int64_t length = message.size();
    std::vector<iovec> pieces{{&length, sizeof(length)}};
    for (netbuf::iterator piece(message); piece.valid(); piece.next()) {
      const char* data = nullptr;
      int size = 0;
      piece.get(data, size);
      if (size > 0) pieces.push_back({const_cast<char*>(data), size_t(size)});
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool ok = open_ && write_all(fd_, pieces);
    if (!ok) {
      const std::string text = open_ ? vexa::system_error_string() : "closed";
      g_link_log.log_fmt_s("failed to send command: %1%", text);
    }
    return ok;
  }

  void close() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_) return;
    open_ = false;
    ::shutdown(fd_, SHUT_RDWR);
  }

  int fd() const { return fd_; }

private:
  const int fd_;
  bool open_;
  std::recursive_mutex mutex_;
  std::atomic<int32_t> count_{0};
};

// Why a frame ends the connection, or empty for a frame to read.
const char* bad_length(int64_t length) {
  if (length < 0) return "read over msg length %1%";
  // Its payload read would find nothing: the frame breaks the connection.
  if (length == 0) return "pipe broken";
  if (length > max_message_size) return "msg length %1% over limit";
  return nullptr;
}

void read_loop(vexa_abi::refc_obj<connection> link, vexa_abi::refc_obj<receiver> rec) {
  const int fd = link->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  try {
    frame_reader frames(fd);
    netbuf message;
    for (;;) {
      int64_t length = 0;
      if (!frames.read_length(length)) {
        g_loop_log.log("pipe broken");
        break;
      }
      if (const char* why = bad_length(length)) {
        g_loop_log.log_fmt_s(why, std::to_string(length));
        // The peer is corrupt or hostile: nothing more of it is read, and
        // it learns so from the closed socket.
        link->close();
        break;
      }
      if (!frames.read_payload(length, message)) {
        g_loop_log.log("pipe broken");
        break;
      }
      try {
        rec->received(message);
      } catch (...) {
      }
      message.clear();
    }
  } catch (const vexa::exception& e) {
    g_loop_log.log_fmt_s("error: %1%", e.description());
  } catch (...) {
    g_loop_log.log("error: NA");
  }
  try {
    rec->broken();
  } catch (...) {
  }
}

// Hands a connection to its receiver and starts its reading.
void start_connection(receiver* rec, vexa_abi::refc_obj<connection> link) {
  try {
    rec->connected(link.get());
  } catch (...) {
  }
  vexa_abi::refc_obj<receiver> held(rec);
  rec->executor().execute(vexa::runnable_of(
      [link = std::move(link), held = std::move(held)]() mutable { read_loop(std::move(link), std::move(held)); }));
}

pid_t peer_pid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return credentials.pid;
}

}  // namespace

class pipe_server final : public vexa::thread {
public:
  pipe_server(receiver* rec, int fd, std::string path, bool wait_for_peer)
      : vexa::thread(true, "ipc2_pipe_server", 0), receiver_(rec), fd_(fd), path_(std::move(path)),
        waiting_(wait_for_peer) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(fd_);
      throw vexa::exception::system_error("ipc2_pipe_server", "pipe");
    }
  }

  void wake(char byte) {
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void accept_only(pid_t pid) {
    peer_.store(pid);
    wake('P');
  }

protected:
  void run() override {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    for (;;) {
      const bool listening = !waiting_ || peer_.load() != 0;
      pollfd polled[2] = {{wake_[0], POLLIN, 0}, {fd_, short(listening ? POLLIN : 0), 0}};
      if (::poll(polled, 2, -1) < 1) continue;
      if (polled[0].revents != 0) {
        char byte = 0;
        if (::read(wake_[0], &byte, 1) == 1 && byte != 'X') continue;
        break;
      }
      const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      const pid_t expected = peer_.load();
      const pid_t peer = expected != 0 ? peer_pid(accepted) : 0;
      if (peer != expected) {
        g_server_log.log_fmt_i("refused connection of process %1%", peer);
        ::close(accepted);
        continue;
      }
      start_connection(receiver_.get(), vexa_abi::refc_obj<connection>(new connection(accepted)));
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

private:
  vexa_abi::refc_obj<receiver> receiver_;
  const int fd_;
  const std::string path_;
  const bool waiting_;
  std::atomic<pid_t> peer_{0};
  int wake_[2] = {-1, -1};
};

server_holder create_server(receiver* rec, const std::string& name, const server_options& options) {
  std::string path;
  int fd = -1;
  if (!open_private_socket(path, name, true, fd, options.restricted)) {
    if (options.throw_on_failure) throw vexa::exception::system_error("ipc2", "socket");
    return {};
  }
  auto* listener = new pipe_server(rec, fd, path, options.wait_for_peer);
  listener->detach();
  return server_holder{listener};
}

void accept_only(const server_holder& server, pid_t pid) {
  if (server) server.listener->accept_only(pid);
}

void stop_server(const server_holder& server) {
  if (server) server.listener->wake('X');
}

vexa_abi::refc_obj<transport> connect(receiver* rec, const std::string& name, int flags) {
  static const vexa::errlog log("ipcv2::connection");
  std::string path;
  int fd = -1;
  if (!open_private_socket(path, name, false, fd, (flags & k_restricted) != 0)) {
    const std::string text = vexa::system_error_string();
    log.log_fmt_s("failed with error %1%", text);
    if (flags & k_throw) throw vexa::exception::system_error("connect", "socket", text);
    return vexa_abi::refc_obj<transport>(new connection(-1));
  }
  vexa_abi::refc_obj<connection> link(new connection(fd));
  if (rec) start_connection(rec, link);
  return vexa_abi::refc_obj<transport>(link.get());
}

int read_full(int fd, void* buffer, size_t count) {
  auto* at = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::read(fd, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    at += n;
    count -= size_t(n);
  }
  return 1;
}

}  // namespace vexa::ipc2
