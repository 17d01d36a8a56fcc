#include "daemon/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <cstdio>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/installation.h"
#include "daemon/installer.h"
#include "daemon/os_fs.h"
#include "daemon/os_sys.h"
#include "daemon/os_sys_v2.h"
#include "daemon/package.h"
#include "request_deadlines.h"
#include "sessions_watch.h"
#include "flags/item.h"
#include "daemon/ipc.h"
#include "daemon/line_error.h"

namespace daemon_impl {
namespace {

const vexa::errlog g_log("daemon_service");

const flag::item g_filter_options("2019-12-03 LIB-999 filter unknown options", false);

// Agent files of an earlier run are taken up this long after start-up.
constexpr int64_t k_first_rescan_ms = 15000;

// How long a command server's thread waits for the service's thread.
constexpr int64_t k_request_wait_ms = 20000;
// The longest a one-shot start waits for its program, on the service's
// thread that every other request waits for.
constexpr int64_t k_max_exit_wait_ms = 2000;
// The exit code of a one-shot run still going when the wait ends.
constexpr int32_t k_still_running = 0x04640000;

bool decimal(const std::string& text, int64_t& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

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

// The next rescan drops the instance whose file this was.
void forget_agent_file(const process& instance) {
  try {
    delete_file(instance.agent_file);
  } catch (const vexa::exception&) {
  }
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

service::service() : deadlines_(std::make_shared<request_deadlines>()) {}

// Only tests end a service: its timers must not find it gone.
service::~service() {
  for (const int64_t timer : timers_) vexa::cancel_task(timer);
  deadlines_->close();
}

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
        if (layout.new_version()) {
          g_log.log_fmt("initializing v2 ...");
          enable_v2();
        }
        agents_enabled_ = layout.watch_sessions();
        if (os_sys_v2_agent_proxy* const proxy = v2_agent_proxy()) proxy->init_accept();
        break;
      case started:
        layout.prepare_runtime_path();
        if (agents_enabled_) {
          try {
            sessions_watch_ = watch_sessions(*this);
          } catch (const vexa::exception& e) {
            g_log.log_fmt_s("error: %1%", e.description());
          }
          // Clients connect as any user: the socket's folder must be one
          // that only root can change, or another user's socket could
          // stand in the daemon's place.
          if (daemon_service::prepare_safe_folder(layout.socket_folder().substr(0, layout.socket_folder().size() - 1))) {
            server_ = std::make_unique<ipc_communicator>(layout.service_name(), *this);
            if (server_->listening()) g_log.log_fmt("ipc initialized");
          }
        }
        if (os_sys_v2_agent_proxy* const proxy = v2_agent_proxy()) proxy->start();
        break;
      case running:
        if (agents_enabled_) after(k_first_rescan_ms, [this] { rescan_agents(); });
        break;
      case stopping:
        if (v2_agent_proxy()) stop_and_drain();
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

std::string service::start(const std::string& instance_id, const std::string& package_id,
                           const std::string& command_id, const std::map<std::string, std::string>& options,
                           int32_t& result, const daemon_client::ifc_caller_info& caller) {
  for (const std::string* id : {&instance_id, &package_id, &command_id}) {
    if (daemon_client::safe_id(*id)) continue;
    g_log.log_fmt("unsafe id");
    throw line_error("unsafe instance id", 408);
  }
  daemon_service::installation& layout = daemon_service::installation::get();
  if (package_id == "internal" && !layout.internal_command()) throw line_error("package cmd_id not implemented", 418);
  if (!layout.package_installed(package_id)) throw line_error("package id is invalid", 433);
  const quorjson::element description = package_command(package_id, command_id);
  if (!description.c_object() || description.c_object()->empty())
    throw line_error("package id or cmd is invalid", 438);
  command_spec command;
  if (!parse_command_spec(description, command)) throw line_error("package spec is invalid", 442);
  const std::string executable = layout.packages_folder(package_id) + "/" + command.binary;
  std::map<std::string, std::string> parameters = command.options;
  if (g_filter_options.enabled()) {
    if (command.allowed) {
      parameters["pkg_version"] = "2";
    } else {
      g_log.log_fmt("warning using package without allowed options");
    }
  }
  for (const auto& [name, value] : options) {
    if (name.compare(0, 6, "DAEMON") == 0) throw line_error("parameter is invalid - DAEMON prefix is not allowed", 460);
    if (parameters.count(name))
      throw line_error(("parameter is invalid - predefined parameter used: " + name).c_str(), 463);
    if (g_filter_options.enabled() && command.allowed && !command.allowed->count(name) && name != "file_check")
      throw line_error(("parameter not allowed: " + name).c_str(), 476);
    parameters[name] = value;
  }
  if (const auto check = parameters.find("file_check");
      check != parameters.end() && check->second.find('%') != std::string::npos)
    throw line_error("invalid file_check argument", 485);
  const auto continuous = parameters.find("continuous");
  if (continuous == parameters.end()) throw line_error("missing continuous arg", 490);
  g_log.log_fmt_s("checking executable: %1%", executable);
  if (!startable(executable)) throw line_error("executable does not exists", 496);
  layout.prepare_runtime_path();
  result = 0;
  if (continuous->second == "true") {
    auto record = std::make_shared<process>();
    record->agent_file = agent_file(instance_id);
    record->instance_id = instance_id;
    record->executable = executable;
    record->parameters = parameters;
    record->arguments = command.args;
    if (file_exists(record->agent_file)) throw line_error("agent already exists", 508);
    if (!file_check_ok(*record)) throw line_error("file check does not exist", 512);
    record->parameters.erase("session");
    os_fs::get().create_directory(sessions_folder());
    write_agent_file(*record);
    // The file was gone, so an entry still in the map is a deleted
    // instance that no rescan has dropped yet: the new request is the one
    // to keep, with its own parameters.
    if (const auto old = instances_.find(record->agent_file); old != instances_.end()) {
      old->second->stopped = true;
      instances_.erase(old);
    }
    const std::shared_ptr<process> instance = create_instance(record->agent_file);
    instances_[record->agent_file] = instance;
    if (parameters.count("wait_for_start") && caller.handle != 0) {
      std::map<std::string, std::string> adopted = parameters;
      adopted["DAEMON_PIPE_PID"] = std::to_string(caller.pid);
      instance->running = true;
      instance->start_time = 1;
      follow(os_sys::get().running(caller, adopted), instance);
    }
    notify_instances();
    return record->agent_file;
  }
  parameters["DAEMON_PIPE_PID"] = std::to_string(caller.pid);
  if (const auto session = parameters.find("session");
      session != parameters.end() && session->second == "%DAEMON_PIPE_SESSION%")
    session->second = caller.session;
  std::vector<std::string> arguments = command.args;
  substitute_parameters(parameters, arguments);
  vexa::fut<int> run = os_sys::get().start(instance_id, parameters, executable, arguments);
  const auto wait = parameters.find("wait_for_exit");
  int64_t milliseconds = 0;
  if (wait == parameters.end() || !decimal(wait->second, milliseconds)) return std::string();
  milliseconds = milliseconds < 0 ? 1 : std::min<int64_t>(milliseconds, k_max_exit_wait_ms);
  result = k_still_running;
  g_log.log_fmt_s("waiting for exit: %1%", std::to_string(milliseconds));
  // The run may end through this service's own queue (the first
  // generation's agent reports are handled there), so the wait goes on
  // running it; an end that comes from elsewhere queues a wake-up.
  run.then(as_executor(), vexa::runnable_of([] {}));
  if (run_until([&run] { return run.status() != vexa::fut_pending; }, milliseconds) && !run.exception()) {
    result = run.get();
  } else {
    g_log.log_fmt("timeout ...");
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(result));
  g_log.log_fmt_s("returning: 0x%1%", hex);
  return std::string();
}

void service::delete_instance(const std::string& instance_id) {
  if (!daemon_client::safe_id(instance_id)) throw line_error("unsafe id", 566);
  g_log.log_fmt_s("got delete: %1%", instance_id);
  struct stat status {};
  const std::string path = agent_file(instance_id);
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) throw line_error("instance does not exist", 571);
  delete_file(path);
}

std::string service::version(int64_t& protocol, std::string& info, std::string* runtime_path) {
  protocol = 1;
  info = std::string("Compiled date ") + __DATE__;
  if (runtime_path) *runtime_path = daemon_service::installation::get().runtime_path();
  return "1,2";
}

std::string service::run_request(int socket, const std::string& request) {
  vexa::fut<std::string> reply;
  // On the relative clock, which tests move by hand, where a wait with a
  // limit would sleep for real.
  const request_deadlines::entry deadline = deadlines_->watch(reply, k_request_wait_ms);
  execute(vexa::runnable_of([this, reply, socket, request]() mutable {
    std::string body = ipc_2_ifc(socket, request, *this);
    // The listener may have given up already.
    try {
      reply.set(body);
    } catch (const vexa::exception&) {
    }
  }));
  reply.sync();
  deadlines_->forget(deadline);
  if (const vexa::exception* failure = reply.exception()) {
    vexa::fmt line("error: %1% while running %2%");
    line.add(failure->description());
    line.add(command_of(request));
    g_log.log(line.str());
    return std::string();
  }
  return reply.get();
}

void substitute_parameters(const std::map<std::string, std::string>& parameters, std::vector<std::string>& arguments) {
  for (std::string& argument : arguments) {
    for (const auto& [name, value] : parameters) {
      const std::string mark = "%" + name + "%";
      for (size_t at = argument.find(mark); at != std::string::npos; at = argument.find(mark, at + value.size()))
        argument.replace(at, mark.size(), value);
    }
  }
}

void service::follow(vexa::fut<int> run, const std::shared_ptr<process>& instance) {
  run.then(as_executor(), vexa::runnable_of([this, run, instance] {
    const vexa::exception* failure = run.exception();
    instance_ended(instance, failure, failure ? 0 : run.get());
  }));
}

int64_t service::after(int64_t milliseconds, std::function<void()> work) {
  auto id = std::make_shared<int64_t>(0);
  vexa::schedule_task_executor(id.get(), vexa::relative_time() + milliseconds, vexa::stt_absolute, as_executor(),
                               vexa::runnable_of([this, id, work = std::move(work)] {
                                 timers_.erase(*id);
                                 work();
                               }));
  timers_.insert(*id);
  return *id;
}

void service::rescan_agents() {
  if (!agents_enabled_) return;
  std::vector<std::string> files;
  try {
    files = find_files(sessions_folder() + "/quor_agent_*.dat");
  } catch (const vexa::exception&) {
  }
  const std::set<std::string> present(files.begin(), files.end());
  for (const std::string& path : files) {
    std::shared_ptr<process>& instance = instances_[path];
    if (!instance) instance = create_instance(path);
    run_instance(instance);
  }
  for (auto entry = instances_.begin(); entry != instances_.end();) {
    if (present.count(entry->first)) {
      ++entry;
      continue;
    }
    g_log.log_fmt_s("should stop %1%", entry->first);
    entry->second->stopped = true;
    entry = instances_.erase(entry);
  }
  g_log.log_fmt_i("got %1% agents", static_cast<int>(instances_.size()));
  notify_instances();
}

void service::run_instance(const std::shared_ptr<process>& instance) {
  if (instance->running || instance->stopped) return;
  const vexa::errlog log(instance->instance_id.c_str());
  if (!startable(instance->executable)) {
    log.log_fmt_s("executable does not exists: %1%", instance->executable);
    forget_agent_file(*instance);
    return;
  }
  if (!file_check_ok(*instance)) {
    forget_agent_file(*instance);
    return;
  }
  instance->running = true;
  instance->start_time = static_cast<uint64_t>(vexa::relative_time());
  follow(os_sys::get().start(instance->instance_id, instance->parameters, instance->executable, instance->arguments),
         instance);
}

void service::instance_ended(const std::shared_ptr<process>& instance, const vexa::exception* failure,
                             int exit_code) {
  const vexa::errlog log(instance->instance_id.c_str());
  int64_t delay = 4000;
  if (failure) {
    log.log_fmt_s("agent error: %1%", failure->description());
    delay = 10000;
  } else {
    log.log_fmt_i("agent exited: %1%", exit_code);
  }
  if (instance->start_time != 0)
    delay = std::max<int64_t>(0, delay - (vexa::relative_time() - static_cast<int64_t>(instance->start_time)));
  after(delay, [this, instance] {
    instance->running = false;
    run_instance(instance);
  });
}

void service::notify_instances() {
  const int64_t count = static_cast<int64_t>(instances_.size());
  if (count != last_notified_) {
    // Only a change of the count ends the countdown under way: a rescan
    // that finds the same count (the sessions folder's watch makes many)
    // would otherwise stop it for good, and an idle service would never go.
    vexa::cancel_task(removal_timer_);
    removal_timer_ = -1;
    ++removal_round_;
    g_log.log_fmt_s("notify empty: %1%", count == 0 ? "1" : "0");
    if (count > 0) {
      daemon_service::installation::get().idle_reset();
    } else {
      removal_step();
    }
  }
  last_notified_ = count;
}

void service::removal_step() {
  const int delay = daemon_service::installation::get().idle_tick();
  const uint64_t round = removal_round_;
  if (delay > 0) {
    removal_timer_ = after(delay, [this, round] {
      if (round == removal_round_) removal_step();
    });
  }
}

vexa::executor service_executor() { return service::get().as_executor(); }

void switch_state(int next) { service::get().switch_state(next); }

}  // namespace daemon_impl
