#include "daemon/service.h"

#include <sys/stat.h>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/installation.h"
#include "daemon/installer.h"
#include "daemon/ipc.h"
#include "daemon/line_error.h"

namespace daemon_impl {
namespace {

const vexa::errlog g_log("daemon_service");

// How long a command server's thread waits for the service's thread.
constexpr int64_t k_request_wait_ms = 20000;

// The command name of a request, for the log; empty when it holds none.
std::string command_of(const std::string& request) {
  std::string body = request;
  std::string command;
  try {
    vexa_packet<std::string>::pop(body, command);
  } catch (const vexa::exception&) {
  }
  return command;
}

}  // namespace

// The daemon's command server: every request goes to the service's thread.
class ipc_communicator : public vexa::ipc {
public:
  ipc_communicator(const std::string& name, service& owner) : ipc(name, false, false), owner_(owner) { serve(); }
  ~ipc_communicator() override { close(); }

  std::string handle_connection(int descriptor, const std::string& request) override {
    return owner_.run_request(descriptor, request);
  }
  std::string handle_request(const std::string& request) override { return owner_.run_request(0, request); }

private:
  service& owner_;
};

service::service() = default;
service::~service() = default;

service& service::get() {
  static service* const instance = new service;
  return *instance;
}

void service::switch_state(int next) {
  g_log.log_fmt_ii("switching from %1% to %2%", state_, next);
  if (next < state_) throw vexa::exception::function("update");
  daemon_service::installation& layout = daemon_service::installation::get();
  if (next != state_) {
    switch (next) {
      case initialising:
        if (layout.new_version()) g_log.log_fmt("initializing v2 ...");
        agents_enabled_ = layout.watch_sessions();
        break;
      case started:
        layout.prepare_runtime_path();
        if (agents_enabled_) {
          // Clients connect as any user: the socket's folder must be one
          // that only root can change, or another user's socket could
          // stand in the daemon's place.
          if (daemon_service::prepare_safe_folder(layout.socket_folder().substr(0, layout.socket_folder().size() - 1))) {
            server_ = std::make_unique<ipc_communicator>(layout.service_name(), *this);
            if (server_->listening()) g_log.log_fmt("ipc initialized");
          }
        }
        break;
      default: break;
    }
  }
  state_ = next;
}

void service::close_server() { server_.reset(); }

bool service::serving() const { return server_ && server_->listening(); }

bool service::check(const std::string& package_id) {
  if (!daemon_client::safe_id(package_id)) throw line_error("unsafe id", 368);
  return daemon_service::installation::get().package_installed(package_id);
}

std::string service::install(const std::string& package_file, bool& newly_installed) {
  struct stat status {};
  if (package_file.empty() || ::stat(package_file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    throw line_error("package path is invalid", 379);
  const std::unique_ptr<package_installer> package = open_package(package_file);
  newly_installed = !package->is_installed();
  if (newly_installed) package->write();
  return package->id();
}

std::string service::start(const std::string&, const std::string&, const std::string&,
                           const std::map<std::string, std::string>&, int32_t&, const daemon_client::ifc_caller_info&) {
  throw vexa::exception::function("start");
}

void service::delete_instance(const std::string&) { throw vexa::exception::function("delete_instance"); }

std::string service::version(int64_t& protocol, std::string& info, std::string* runtime_path) {
  protocol = 1;
  info = std::string("Compiled date ") + __DATE__;
  if (runtime_path) *runtime_path = daemon_service::installation::get().runtime_path();
  return "1,2";
}

std::string service::run_request(int socket, const std::string& request) {
  vexa::fut<std::string> reply;
  execute(vexa::runnable_of([this, reply, socket, request]() mutable {
    std::string body = ipc_2_ifc(socket, request, *this);
    // The listener may have given up already.
    try {
      reply.set(body);
    } catch (const vexa::exception&) {
    }
  }));
  // A timed task, not a wait with a limit: it ends on the relative clock,
  // which tests move by hand.
  int64_t timer = 0;
  vexa::schedule_task_executor(&timer, vexa::relative_time() + k_request_wait_ms, vexa::stt_absolute,
                               vexa::executor(), vexa::runnable_of([reply]() mutable {
                                 try {
                                   reply.set_exception(vexa::exception("/timeout"));
                                 } catch (const vexa::exception&) {
                                 }
                               }));
  reply.sync();
  vexa::cancel_task(timer);
  if (const vexa::exception* failure = reply.exception()) {
    vexa::fmt line("error: %1% while running %2%");
    line.add(failure->description());
    line.add(command_of(request));
    g_log.log(line.str());
    return std::string();
  }
  return reply.get();
}

vexa::executor service_executor() { return service::get().as_executor(); }

void switch_state(int next) { service::get().switch_state(next); }

}  // namespace daemon_impl
