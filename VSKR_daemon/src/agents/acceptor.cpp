// The first generation's listener on the agent socket, the reader of each
// agent connection and the link's frames.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "../control/socket_calls.h"
#include "asession.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/thread.h"
#include "daemon/agent_protocol.h"
#include "daemon/agents_v1.h"
#include "daemon/commands.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon/ipc.h"
#include "daemon/service.h"

namespace daemon_impl::agents_v1 {
namespace {

const vexa::errlog g_client_log("client");

void close_pair(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void post(std::function<void()> work) { service_executor().execute(vexa::runnable_of(std::move(work))); }

}  // namespace

bool read_message(int fd, std::string& message) {
  return agent_protocol::read_frame(fd, message) == agent_protocol::frame_status::ok;
}

bool write_message(int fd, const std::string& message) { return agent_protocol::write_frame(fd, message); }

std::string run_request(const std::string& run_key, const std::string& executable,
                        const std::vector<std::string>& arguments, bool session_switch) {
  std::string packet;
  vexa_packet<bool>::push(packet, session_switch);
  // Last to first, so that the reader takes them back in their order.
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument)
    vexa_packet<std::string>::push(packet, *argument);
  vexa_packet<unsigned long>::push(packet, arguments.size());
  vexa_packet<std::string>::push(packet, executable);
  vexa_packet<std::string>::push(packet, run_key);
  return packet;
}

void client(int fd, const vexa::refc_obj<asession::singleton>& registry) {
  const vexa::refc_obj<asession> session(new asession(fd, registry));
  // Accepted sockets may carry the listener's non-blocking mode.
  set_non_blocking(fd, false);
  g_client_log.log_fmt("checking ...");
  daemon_client::ifc_caller_info peer;
  try {
    peer = caller_info(fd);
  } catch (const vexa::exception&) {
    return;
  }
  // A peer without credentials is nobody's agent, least of all root's.
  if (peer.session.empty()) return;
  session->set_uid(uid_of(peer.session));
  const std::string uid = std::to_string(session->uid());
  g_client_log.log_fmt_s("uid: %1%", uid);
  post([session] { session->connected(true); });
  for (std::string message; read_message(fd, message);) {
    post([session, message] { session->received(message); });
  }
  post([session] { session->connected(false); });
  g_client_log.log_fmt_s("done uid: %1%", uid);
}

class acceptor::thread : public vexa::thread {
public:
  thread(int listener, int wake, vexa::refc_obj<asession::singleton> registry)
      : vexa::thread(false, "", 0), listener_(listener), wake_(wake), registry_(std::move(registry)) {}
  ~thread() override { synchronize(); }

protected:
  void run() override {
    set_non_blocking(listener_, true);
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 1) continue;
      if (watched[1].revents != 0) break;
      const int fd = retry_eintr([&] { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0) continue;
      const vexa::refc_obj<asession::singleton> registry = registry_;
      vexa::scheduler_pool().execute(vexa::runnable_of([fd, registry] { client(fd, registry); }));
    }
    char byte = 0;
    (void)retry_eintr([&] { return ::read(wake_, &byte, 1); });
  }

private:
  const int listener_;
  const int wake_;
  const vexa::refc_obj<asession::singleton> registry_;
};

acceptor::acceptor(vexa::refc_obj<asession::singleton> registry) : registry_(std::move(registry)) {
  if (retry_eintr([&] { return ::pipe2(wake_, O_CLOEXEC); }) != 0) {
    wake_[0] = wake_[1] = -1;
    throw vexa::exception::system_error("acceptor", "pipe");
  }
  // Agents of every user connect here, and trust the socket only as
  // root's: it goes into a folder that only root can change, or nowhere.
  const std::string folder = daemon_service::installation::get().socket_folder();
  if (!daemon_service::prepare_safe_folder(folder.substr(0, folder.size() - 1))) return;
  if (!vexa::ipc::open_socket(path_, daemon_service::agent_socket_name(), true, listener_, false, false)) {
    const int failure = errno;
    close_pair(wake_);
    errno = failure;
    throw vexa::exception::system_error("acceptor", "socket");
  }
  thread_ = new thread(listener_, wake_[0], registry_);
  try {
    thread_->detach();
  } catch (...) {
    delete thread_;
    thread_ = nullptr;
    ::close(listener_);
    ::unlink(path_.c_str());
    close_pair(wake_);
    throw;
  }
}

acceptor::~acceptor() {
  if (thread_) {
    (void)retry_eintr([&] { return ::write(wake_[1], "X", 1); });
    delete thread_;
  }
  close_pair(wake_);
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

class acceptor_handle::impl {
public:
  acceptor listener{asession::singleton::get_ref()};
};

acceptor_handle::acceptor_handle() : impl_(new impl) {}

acceptor_handle::~acceptor_handle() { delete impl_; }

}  // namespace daemon_impl::agents_v1
