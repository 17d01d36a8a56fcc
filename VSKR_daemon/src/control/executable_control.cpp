#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "daemon/exit_watch.h"
#include "daemon/launchd_sessions.h"
#include "daemon/os_fs.h"
#include "executable_control_impl.h"
#include "flags/item.h"

namespace daemon_impl {
namespace {

const flag::item g_wake_logon_user("2021-11-17 LIB-1200 update osx wake logon user", false);
const flag::item g_ignore_exit_code("2021-12-15 LIB-1221 ignore exit code", false);

// The first starts of the process may wait for an agent until this long
// after the first of them: agents come up with the login sessions, which
// the service may just have woken.
constexpr int64_t k_first_start_wait_ms = 12000;
// Every other start waits this long for an agent.
constexpr int64_t k_start_wait_ms = 6000;
constexpr int64_t k_first_attempt_ms = 200;
// The pause between attempts: this plus the random generator's remainder of
// 100, so that attempts of several starts do not keep meeting.
constexpr int64_t k_attempt_pause_ms = 450;
constexpr int64_t k_check_delay_ms = 100;
// An agent's error waits this long: the agent's own "stopped", or the exit
// watch, of a program that ended at the same moment comes first.
constexpr int64_t k_error_delay_ms = 300;
// With the exit code ignored, the end waits for an agent that is still
// there to report its code, and hardly at all for one that is gone.
constexpr int64_t k_alive_end_ms = 3000;
constexpr int64_t k_gone_end_ms = 10;

const char* const k_process_wait_failed = "Internal error - process wait failed.";

const vexa::errlog running_log("running2");
const vexa::errlog proc_ctrl_log("proc_ctrl");

using receiver_ref = vexa::refc_obj<os_proc_cb>;
using control_ref = vexa::refc_obj<os_proc_ctrl>;
using parameter_map = std::map<std::string, std::string>;

template <class F>
void on_queue(F work) {
  control_queue().execute(vexa::runnable_of(std::move(work)));
}

template <class F>
void on_queue_after(int64_t delay_ms, F work) {
  vexa::schedule_task_executor(vexa::relative_time() + delay_ms, vexa::stt_absolute,
                               control_queue().as_executor(), vexa::runnable_of(std::move(work)));
}

// A receiver's failure must not stop the control's own steps.
template <class F>
void tell(F&& call) {
  try {
    call();
  } catch (...) {
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const vexa::exception& e) {
    return e.description();
  } catch (const std::exception& e) {
    return *e.what() ? e.what() : "NA";
  } catch (...) {
  }
  return "NA";
}

std::string line(const char* text, std::initializer_list<std::string> arguments) {
  vexa::fmt f(text);
  for (const std::string& argument : arguments) f.add(argument);
  return f.str();
}

// A pid reported as started is taken only when it names a live process of
// the agent's own user: an agent must not make the service watch, or kill,
// another user's process. Throws vexa::exception saying why not.
void check_started_pid(uint64_t pid, const std::string& session_key) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX))
    throw vexa::exception(line("not a process id: %1%", {std::to_string(pid)}));
  if (session_key.empty() || session_key.size() > 10 || session_key.find_first_not_of("0123456789") != std::string::npos)
    throw vexa::exception(line("no user id in session %1%", {session_key}));
  const unsigned long long expected = std::stoull(session_key);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) throw vexa::exception(line("no process %1%", {std::to_string(pid)}));
  for (std::string entry; std::getline(status, entry);) {
    if (entry.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(entry.substr(4));
    unsigned long long real = 0;
    if (!(ids >> real)) break;
    if (real != expected)
      throw vexa::exception(line("process %1% belongs to user %2%, not %3%",
                                 {std::to_string(pid), std::to_string(real), session_key}));
    return;
  }
  throw vexa::exception(line("no user of process %1%", {std::to_string(pid)}));
}

// What one start's receiver and control share. Apart from the name and the
// log, touched only on the control queue.
struct start_record final : vexa::refc_obj_class {
  explicit start_record(int64_t number) : name("proc." + std::to_string(number) + " "), log("run2", true, &name) {}

  // Kills the running process through its watch, never by its number.
  void kill_process() {
    if (pid == 0) return;
    if (watch) watch->kill();
    pid = 0;
    watch.reset();
  }

  const std::string name;
  const vexa::errlog log;
  bool stopped = false;
  int pid = 0;
  std::optional<exit_watch> watch;
  // The agent's control of the process, once the agent took the start.
  control_ref agent_control;
};

// The start's receiver: takes the agent's events, follows the process's
// exit and gives the caller exactly one final event.
class proc_cb final : public os_proc_cb {
public:
  proc_cb(receiver_ref caller, vexa::refc_obj<start_record> record)
      : caller_(std::move(caller)), record_(std::move(record)) {}

  ~proc_cb() override {
    if (!finished_) report_error("internal error - not signaled");
  }

  // The agent's events, on its connection's thread: each goes on to the
  // control queue in the order it came.
  void starting() override {
    vexa::refc_obj<proc_cb> self(this);
    on_queue([self] { tell([&] { self->caller_->starting(); }); });
  }
  void session(const std::string& session_key) override {
    vexa::refc_obj<proc_cb> self(this);
    on_queue([self, session_key] { tell([&] { self->caller_->session(session_key); }); });
  }
  void cout(const std::string& text) override {
    vexa::refc_obj<proc_cb> self(this);
    on_queue([self, text] { tell([&] { self->caller_->cout(text); }); });
  }
  void stopped(int32_t exit_code) override {
    vexa::refc_obj<proc_cb> self(this);
    on_queue([self, exit_code] { self->report_stop(exit_code); });
  }
  void error(const char* message) override { error_later(message ? message : ""); }

  void started(uint64_t pid) override {
    vexa::refc_obj<proc_cb> self(this);
    std::optional<exit_watch> watch;
    try {
      check_started_pid(pid, agent_session());
      watch = watch_exit(static_cast<int>(pid));
    } catch (...) {
      // Nothing is watched or killed for it; the run ends as failed unless
      // the agent reports the end first.
      record_->log.log(line("error: %1%", {failure_text(std::current_exception())}));
      error_later(k_process_wait_failed);
      return;
    }
    on_queue([self, pid, watch = *watch] { self->on_started(static_cast<int>(pid), watch); });
    // After the step above, so that the exit is handled after it.
    watch->exited().then(control_queue().as_executor(), vexa::runnable_of([self] { self->on_exit(); }));
  }

  // The agent connection's user, whose processes its reports may name.
  void set_agent_session(const std::string& session_key) {
    std::lock_guard<std::mutex> hold(agent_session_lock_);
    agent_session_ = session_key;
  }
  // On the control queue.
  void keep_connection(const vexa::refc_obj<proxy_service>& connection) { connection_ = connection; }

  // On the control queue.
  void report_error(const std::string& message) {
    if (finished_) return;
    finished_ = true;
    record_->log.log(line("error: %1%", {message}));
    tell([&] { caller_->error(message.c_str()); });
  }
  void report_stop(int32_t exit_code) {
    if (finished_) return;
    finished_ = true;
    record_->log.log(line("stopped ec: %1%", {std::to_string(exit_code)}));
    tell([&] { caller_->stopped(exit_code); });
  }

private:
  std::string agent_session() {
    std::lock_guard<std::mutex> hold(agent_session_lock_);
    return agent_session_;
  }

  bool connection_alive() const {
    if (!connection_) return false;
    vexa::rec_lock hold(connection_->lock());
    return connection_->alive();
  }

  void error_later(std::string message) {
    vexa::refc_obj<proc_cb> self(this);
    on_queue_after(k_error_delay_ms, [self, message] { self->on_error(message); });
  }

  void on_error(const std::string& message) {
    // With the exit code ignored, an error of an agent that is gone while
    // its process is watched is not the process's end: the watch tells it.
    if (!g_ignore_exit_code.enabled() || !watching_ || connection_alive()) {
      report_error(message);
      return;
    }
    record_->log.log(line("ignoring error: %1%", {message}));
  }

  void on_started(int pid, const exit_watch& watch) {
    record_->log.log(line("proc started pid: %1%", {std::to_string(pid)}));
    watching_ = true;
    if (!record_->stopped) {
      record_->pid = pid;
      record_->watch = watch;
    } else {
      watch.kill();
    }
    tell([&] { caller_->started(static_cast<uint64_t>(pid)); });
  }

  void on_exit() {
    const bool stopped_before = record_->stopped;
    record_->stopped = true;
    record_->pid = 0;
    record_->watch.reset();
    if (!g_ignore_exit_code.enabled()) {
      report_stop(0);
      return;
    }
    const bool alive = connection_alive();
    record_->log.log(line("stop with proxy_alive: %1%", {alive ? "1" : "0"}));
    vexa::refc_obj<proc_cb> self(this);
    on_queue_after(alive ? k_alive_end_ms : k_gone_end_ms,
                   [self, code = stopped_before ? 9 : 0] { self->report_stop(code); });
  }

  const receiver_ref caller_;
  const vexa::refc_obj<start_record> record_;
  std::mutex agent_session_lock_;
  std::string agent_session_;
  // On the control queue only (the destructor runs when nothing else holds
  // the receiver).
  vexa::refc_obj<proxy_service> connection_;
  bool finished_ = false;
  bool watching_ = false;
};

// The start's control, given to the caller and to the console monitor.
class proc_ctrl final : public os_proc_ctrl {
public:
  explicit proc_ctrl(vexa::refc_obj<start_record> record) : record_(std::move(record)) {}

  void stop() override {
    on_queue([record = record_] {
      record->log.log(line("stop: %1% pid: %2% ctrl: %3%", {record->stopped ? "1" : "0", std::to_string(record->pid),
                                                             record->agent_control ? "1" : "0"}));
      const control_ref agent = std::move(record->agent_control);
      if (record->stopped) return;
      record->stopped = true;
      // Not asked yet: the next attempt finds the record stopped.
      if (!agent) return;
      tell([&] { agent->stop(); });
      record->kill_process();
    });
  }

private:
  const vexa::refc_obj<start_record> record_;
};

// The control of a process the control did not start.
class pctrl final : public os_proc_ctrl {
public:
  pctrl(int pid, exit_watch watch) : pid_(pid), watch_(std::move(watch)) {}

  void stop() override {
    int pid = 0;
    {
      vexa::rec_lock hold(lock_);
      pid = std::exchange(pid_, 0);
      if (pid != 0) killed_ = true;
    }
    if (pid == 0) return;
    proc_ctrl_log.log(line("terminate: %1%", {std::to_string(pid)}));
    watch_.kill();
  }

  // The process has ended; whether a stop killed it.
  bool ended() {
    vexa::rec_lock hold(lock_);
    pid_ = 0;
    return killed_;
  }

private:
  vexa::rec_mutex lock_;
  int pid_;
  bool killed_ = false;
  const exit_watch watch_;
};

// Shared by the control and its queued steps.
struct control_state {
  explicit control_state(executable_control_links links_in) : links(std::move(links_in)) {}

  int64_t deadline_of_start() {
    const int64_t now = vexa::relative_time();
    std::call_once(first_start_once, [&] { first_start_time = now + k_first_start_wait_ms; });
    return std::max(first_start_time, now + k_start_wait_ms);
  }

  const executable_control_links links;
  std::once_flag first_start_once;
  int64_t first_start_time = 0;
  std::atomic<int64_t> starts{0};
};

struct start_request {
  std::shared_ptr<control_state> state;
  vexa::refc_obj<start_record> record;
  vexa::refc_obj<proc_ctrl> control;
  vexa::refc_obj<proc_cb> receiver;
  parameter_map parameters;
  std::string executable;
  std::vector<std::string> arguments;
  int64_t deadline = 0;
};

void attempt(const std::shared_ptr<start_request>& request, bool first);

void attempt_later(std::shared_ptr<start_request> request, int64_t delay_ms, bool first) {
  on_queue_after(delay_ms, [request = std::move(request), first] { attempt(request, first); });
}

void attempt(const std::shared_ptr<start_request>& request, bool first) {
  start_record& record = *request->record;
  proc_cb& receiver = *request->receiver;
  try {
    if (!startable(request->executable)) {
      receiver.report_error("executable not found");
      return;
    }
    if (record.stopped) {
      receiver.report_error("Executable already stopped.");
      return;
    }
    const auto session = request->parameters.find("session");
    const vexa::refc_obj<proxy_service> connection =
        request->state->links.table().find_proxy(session == request->parameters.end() ? "" : session->second);
    if (!connection) {
      session_manager& sessions = request->state->links.sessions();
      if (g_wake_logon_user.enabled() && !sessions.logon_woken()) {
        sessions.logon_woken() = true;
        osx::launchd::wake_logon(sessions.start_file());
      }
      if (vexa::relative_time() >= request->deadline) {
        receiver.report_error("Cannot start executable - no agent running.");
        return;
      }
      if (first) {
        try {
          osx::launchd::touch_file(sessions.start_file());
        } catch (const vexa::exception&) {
          // The session check touches it again.
        }
      }
      sessions.request_check(k_check_delay_ms);
      // A signed remainder, as the generator's ints are; ours are never
      // negative, so the pause lies between 450 and 549 ms.
      const int64_t pause = k_attempt_pause_ms + static_cast<int32_t>(vexa::rand()) % 100;
      attempt_later(request, pause, false);
      return;
    }
    record.log.log(line("starting \"%1%\" in session %2% ...", {request->executable, connection->session_key()}));
    receiver.set_agent_session(connection->session_key());
    if (g_ignore_exit_code.enabled()) receiver.keep_connection(connection);
    receiver_ref monitored(request->receiver.raw());
    request->state->links.console().monitor(request->parameters, control_ref(request->control.raw()), monitored);
    const control_ref agent =
        connection->run_control(monitored, request->parameters, request->executable, request->arguments);
    if (!agent) return;
    if (!record.stopped) {
      record.agent_control = agent;
      return;
    }
    // Stopped while the agent was being asked.
    tell([&] { agent->stop(); });
    record.kill_process();
  } catch (...) {
    receiver.report_error(failure_text(std::current_exception()));
  }
}

class os_sys_v2_impl final : public os_sys_v2 {
public:
  explicit os_sys_v2_impl(executable_control_links links) : state_(std::make_shared<control_state>(std::move(links))) {}

  void start(const receiver_ref& receiver, const parameter_map& parameters, const std::string& executable,
             const std::vector<std::string>& arguments) override {
    // Without its control, only the console monitor can stop such a start.
    run(receiver, parameters, executable, arguments);
  }

  control_ref run(const receiver_ref& receiver, const parameter_map& parameters, const std::string& executable,
                  const std::vector<std::string>& arguments) override {
    auto request = std::make_shared<start_request>();
    request->state = state_;
    request->record = vexa::refc_obj<start_record>(new start_record(state_->starts++));
    request->control = vexa::refc_obj<proc_ctrl>(new proc_ctrl(request->record));
    request->receiver = vexa::refc_obj<proc_cb>(new proc_cb(receiver, request->record));
    request->parameters = parameters;
    request->executable = executable;
    request->arguments = arguments;
    request->deadline = state_->deadline_of_start();
    control_ref control(request->control.raw());
    attempt_later(std::move(request), k_first_attempt_ms, true);
    return control;
  }

  void running_cb(const daemon_client::ifc_caller_info& caller, const receiver_ref& receiver,
                  const parameter_map& parameters) override {
    running_log.log(line("check pid: %1%, uid: %2%", {std::to_string(caller.pid), caller.session}));
    receiver_ref monitored = receiver;
    try {
      if (caller.pid == 0 || caller.pid > static_cast<uint64_t>(INT_MAX))
        throw vexa::exception(line("not a process id: %1%", {std::to_string(caller.pid)}));
      const int pid = static_cast<int>(caller.pid);
      const exit_watch watch = watch_exit(pid);
      const vexa::refc_obj<pctrl> control(new pctrl(pid, watch));
      state_->links.console().monitor(parameters, control_ref(control.raw()), monitored);
      monitored->session(caller.session);
      monitored->started(caller.pid);
      watch.exited().then(control_queue().as_executor(), vexa::runnable_of([control, monitored, watch] {
                            const bool killed = control->ended();
                            if (const vexa::exception* failure = watch.exited().exception()) {
                              tell([&] { monitored->error(failure->description().c_str()); });
                              return;
                            }
                            const int32_t code = g_ignore_exit_code.enabled() ? (killed ? 9 : 0) : watch.exited().get();
                            tell([&] { monitored->stopped(code); });
                          }));
    } catch (...) {
      running_log.log(line("error: %1%", {failure_text(std::current_exception())}));
      tell([&] { monitored->error("Invalid process provided."); });
    }
  }

private:
  const std::shared_ptr<control_state> state_;
};

}  // namespace

std::unique_ptr<os_sys_v2> make_executable_control(executable_control_links links) {
  return std::make_unique<os_sys_v2_impl>(std::move(links));
}

}  // namespace daemon_impl
