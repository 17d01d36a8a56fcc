#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/core/exception.h"
#include "base/threads/thread.h"
#include "daemon/agents_v1.h"
#include "daemon/daemon_main.h"
#include "daemon/executable_control.h"
#include "daemon/installation.h"
#include "daemon/os_sys.h"
#include "daemon/os_sys_v2.h"
#include "daemon/service.h"
#include "daemon/session_manager.h"

namespace daemon_service {
namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  (void)!::write(g_stop_pipe[1], "s", 1);
  errno = saved;
}

// Turns a request to end the process into the end of the service's loop,
// so that the stages run out and the command socket's file goes.
class stop_watch : public vexa::thread {
public:
  explicit stop_watch(vexa::manual_executor& queue) : thread(true, "service_stop", 0), queue_(queue) {}

protected:
  void run() override {
    char byte;
    while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    queue_.stop();
  }

private:
  vexa::manual_executor& queue_;
};

void watch_stop_signals(vexa::manual_executor& queue) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) throw vexa::exception::system_error("service_main", "pipe");
  (new stop_watch(queue))->detach();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int64_t service_main() {
  daemon_impl::service& service = daemon_impl::service::get();
  const bool first_generation = !installation::get().new_version();
  // The second generation's objects are named before stage 1, which
  // switches to them and opens their agent socket: its root-only folder
  // must be there by then (unsafe, it is logged and the stages go on).
  if (!first_generation) {
    daemon_impl::provide_v2(daemon_impl::executable_control(), daemon_impl::agent_proxy());
    const std::string sockets = installation::get().socket_folder();
    prepare_safe_folder(sockets.substr(0, sockets.size() - 1));
  }
  daemon_impl::switch_state(daemon_impl::service::initialising);
  watch_stop_signals(service);
  // The first generation accepts its agents itself, before the command
  // socket opens, so that the first requests find agents to run on.
  std::unique_ptr<daemon_impl::agents_v1::acceptor_handle> acceptor;
  if (first_generation) {
    acceptor = std::make_unique<daemon_impl::agents_v1::acceptor_handle>();
    daemon_impl::agents_v1::start_registry();
    daemon_impl::os_sys::replace(&daemon_impl::agents_v1::control());
  }
  daemon_impl::switch_state(daemon_impl::service::started);
  daemon_impl::switch_state(daemon_impl::service::running);
  bool empty = false;
  while (service.run_once(empty) && !empty) {
  }
  daemon_impl::switch_state(daemon_impl::service::stopping);
  acceptor.reset();
  daemon_impl::switch_state(daemon_impl::service::stopped);
  service.close_server();
  return 0;
}

}  // namespace daemon_service
