#pragma once

#include <atomic>
#include <string>

#include "base/threads/locks.h"
#include "base/threads/semaphore.h"

namespace daemon_impl {

// One end of the agent socket (daemon_service::agent_socket_name() in the
// daemon's socket folder) plus a wake pipe, so that another thread can end
// a loop that waits on the socket. The service listens (and its close
// removes the socket file); an agent connects at once.
class ipc_socks {
public:
  // Throws vexa::exception's system error ("ipc_socks", "pipe") or
  // ("ipc_socks", "socket").
  explicit ipc_socks(bool server);
  virtual ~ipc_socks();
  ipc_socks(const ipc_socks&) = delete;
  ipc_socks& operator=(const ipc_socks&) = delete;

  // Waits without limit until the socket is readable or closed (true) or
  // a wake byte arrived (false; the byte is taken).
  bool wait_event();
  // Writes one wake byte.
  void wake();
  // Writes packet as one frame under the lock; throws vexa::exception
  // "cannot send" when the socket is closed or the frame is not written.
  void send_packet(const std::string& packet);
  // Closes the socket (a listener's also removes its file); later sends
  // fail. Any thread.
  void close_socket();

  // The socket's descriptor, -1 once closed.
  int socket() const { return socket_; }
  vexa::rec_mutex& lock() { return lock_; }
  // Posted when the owner's loop ends.
  vexa::semaphore& finished() { return finished_; }
  // Posted when the owner's loop is ready (an agent: hello sent) and again
  // when it ends.
  vexa::semaphore& started() { return started_; }

private:
  vexa::rec_mutex lock_;
  vexa::semaphore finished_{0x7FFFFFFF, 0};
  vexa::semaphore started_{0x7FFFFFFF, 0};
  int wake_read_ = -1;
  int wake_write_ = -1;
  // Read by the loop while another thread may close it.
  std::atomic<int> socket_{-1};
  std::string path_;
};

}  // namespace daemon_impl
