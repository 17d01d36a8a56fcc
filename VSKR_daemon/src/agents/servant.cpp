#include "servant.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "../control/socket_calls.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/agent_protocol.h"
#include "daemon/agents_v1.h"
#include "daemon/daemon_main.h"
#include "daemon/ipc.h"
#include "daemon/osx_session.h"
#include "daemon/proc_runner.h"
#include "platform/process_exit_watch.h"

namespace daemon_impl::agents_v1 {

namespace {

// A released servant's successor connects this long after it, so that an
// agent whose service is down tries again without spinning.
constexpr int64_t k_retry_ms = 2000;

// How long a test's agent waits for its servants to end when it goes:
// generous, yet inside a test's own time limit.
constexpr auto k_end_bound = std::chrono::seconds(60);

const vexa::errlog g_servant_log("servant");
const vexa::errlog g_agent_log("agent");

void push_text(std::string& packet, const std::string& text) { vexa_packet<std::string>::push(packet, text); }

std::string run_message(const std::string& run_key, const char* command, std::string fields) {
  push_text(fields, command);
  push_text(fields, run_key);
  return fields;
}

std::string number_message(const std::string& run_key, const char* command, int value) {
  std::string fields;
  vexa_packet<int>::push(fields, value);
  return run_message(run_key, command, std::move(fields));
}

std::string cout_message(const std::string& run_key, const std::string& text) {
  std::string fields;
  push_text(fields, text);
  return run_message(run_key, "cout", std::move(fields));
}

std::string two(const char* text, const std::string& a, const std::string& b) {
  return vexa::fmt(text).add(a).add(b).str();
}

using bound_process = std::shared_ptr<platform::watched_process>;

// A handle on a console-bound program that stays with that process: the
// runner reaps it before the pid leaves the set, and its number may be
// given to another process by then. Null when it cannot be watched.
bound_process watch_bound(int pid) {
  try {
    return platform::process_exit_watch::instance().watch(pid, [] {});
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void kill_bound(int pid, const bound_process& process) {
  if (process) {
    process->signal(SIGKILL);
  } else if (pid > 0) {
    // A number of 0 or less would name a group or every process.
    ::kill(pid, SIGKILL);
  }
}

}  // namespace

servant_request pop_servant_request(std::string packet) {
  servant_request request;
  vexa_packet<std::string>::pop(packet, request.run_key);
  vexa_packet<std::string>::pop(packet, request.program);
  // The count is only a loop bound: every element comes from bytes the
  // frame really holds.
  unsigned long count = 0;
  vexa_packet<unsigned long>::pop(packet, count);
  for (; count > 0; --count) {
    std::string argument;
    vexa_packet<std::string>::pop(packet, argument);
    request.arguments.push_back(std::move(argument));
  }
  vexa_packet<bool>::pop(packet, request.session_switch);
  return request;
}

class servant;

// The agent-wide state. The current servant, the console flag and the
// console-bound programs are only touched on the agent executor; the
// servants' bookkeeping and the retry are under lock_.
class servant_agent::state : public vexa::refc_obj_class {
public:
  state() : executor_(vexa::scheduler_pool()), console_(osx::running_as_console_user()) {}

  void start();
  void stop();

  // A servant's connection is open: false when this agent is ending, and
  // the servant must not serve it.
  bool attach(servant* which, int fd);
  // The last reference to a servant has gone: its socket closes, and the
  // next servant is due 2 s later.
  void servant_ended(servant* gone, int fd);

  // Posts work to the agent executor; the task holds this state.
  template <class F>
  void post(F work) {
    vexa::refc_obj<state> self(this);
    executor_.execute(vexa::runnable_of([self, work = std::move(work)]() mutable { work(*self); }));
  }

  // Agent executor only.
  void set_current(servant* which, bool on);
  void track_pid(int pid, bound_process process, bool add);
  void session_switch(int kind);
  std::vector<int> bound_pids() const;

  // Claims a place for one more run; false when k_max_runs already run.
  bool claim_run() {
    if (runs_.fetch_add(1) < k_max_runs) return true;
    runs_.fetch_sub(1);
    return false;
  }
  void release_run() { runs_.fetch_sub(1); }

  int retries() const {
    const std::lock_guard hold(lock_);
    return retries_;
  }
  int64_t retry_deadline() const {
    const std::lock_guard hold(lock_);
    return retry_deadline_;
  }

private:
  void send_console(servant& to) const;

  vexa::queued_executor executor_;

  mutable std::mutex lock_;
  std::condition_variable ended_;
  bool stopping_ = false;
  // The servants alive, each with its socket once open (-1 before), so
  // that an ending agent can shut them.
  std::map<servant*, int> live_;
  int64_t retry_id_ = 0;
  int64_t retry_deadline_ = -1;
  int retries_ = 0;

  std::atomic<int> runs_{0};

  // Agent executor only.
  vexa::refc_obj<servant> current_;
  bool console_;
  // Console-bound pid to its handle (null when it could not be watched).
  std::map<int, bound_process> bound_;
};

// One connection to the service, from connecting to its release.
class servant : public vexa::refc_obj_class {
public:
  explicit servant(servant_agent::state& agent) : agent_(&agent) {}
  ~servant() override { agent_->servant_ended(this, fd_); }

  void run();
  // Queues one frame for the agent executor. Throws
  // vexa::exception::function("write") once reading has ended.
  void write(const std::string& message);
  void exec(const servant_request& request);

  servant_agent::state& agent() const { return *agent_; }

private:
  // Serves the open socket until reading ends.
  void serve();

  vexa::refc_obj<servant_agent::state> agent_;
  std::atomic<bool> closed_{false};
  // Set once by run before anything is posted that reads it.
  int fd_ = -1;
};

void servant_agent::state::start() {
  vexa::refc_obj<servant> next;
  {
    const std::lock_guard hold(lock_);
    if (stopping_) return;
    retry_id_ = 0;
    retry_deadline_ = -1;
    next.reset(new servant(*this));
    live_.emplace(next.raw(), -1);
  }
  // A pool that cannot take the task deletes it, which releases the
  // servant and brings the next try.
  vexa::scheduler_pool().execute(vexa::runnable_of([next] { next->run(); }));
}

void servant_agent::state::stop() {
  std::unique_lock hold(lock_);
  stopping_ = true;
  const int64_t retry = std::exchange(retry_id_, 0);
  retry_deadline_ = -1;
  // A servant blocked in read sees the end of its link; one still
  // connecting finds the agent stopping when it attaches.
  for (const auto& [which, fd] : live_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  hold.unlock();
  if (retry > 0) vexa::cancel_task(retry);
  hold.lock();
  ended_.wait_for(hold, k_end_bound, [this] { return live_.empty(); });
}

bool servant_agent::state::attach(servant* which, int fd) {
  const std::lock_guard hold(lock_);
  live_[which] = fd;
  return !stopping_;
}

void servant_agent::state::servant_ended(servant* gone, int fd) {
  const std::lock_guard hold(lock_);
  live_.erase(gone);
  if (fd >= 0) ::close(fd);
  if (stopping_) {
    ended_.notify_all();
    return;
  }
  ++retries_;
  retry_deadline_ = vexa::relative_time() + k_retry_ms;
  vexa::refc_obj<state> self(this);
  vexa::schedule_task_executor(&retry_id_, retry_deadline_, vexa::stt_absolute, vexa::scheduler_pool(),
                               vexa::runnable_of([self] { self->start(); }));
}

void servant_agent::state::send_console(servant& to) const {
  to.write(agent_protocol::console(console_));
}

void servant_agent::state::set_current(servant* which, bool on) {
  if (on) {
    current_.reset(which);
    send_console(*which);
  } else if (current_.raw() == which) {
    current_.reset();
  }
}

void servant_agent::state::track_pid(int pid, bound_process process, bool add) {
  if (add) {
    bound_[pid] = std::move(process);
  } else {
    bound_.erase(pid);
  }
}

void servant_agent::state::session_switch(int kind) {
  g_agent_log.log_fmt_i("session switch in: %1%", kind);
  console_ = kind == 1;
  // Entries leave through track_pid as the killed runs end.
  if (kind == 0 || kind == 2) {
    for (const auto& [pid, process] : bound_) kill_bound(pid, process);
  }
  // Without a current servant get() throws "get" and nothing is sent; the
  // next servant sends the flag when it becomes current.
  send_console(*current_.get());
}

std::vector<int> servant_agent::state::bound_pids() const {
  std::vector<int> pids;
  for (const auto& entry : bound_) pids.push_back(entry.first);
  return pids;
}

void servant::run() {
  try {
    std::string path;
    int fd = -1;
    if (!vexa::ipc::open_socket(path, daemon_service::agent_socket_name(), false, fd, false, false)) {
      throw vexa::exception::system_error("run", "socket");
    }
    fd_ = fd;
    if (agent_->attach(this, fd)) {
      g_servant_log.log_fmt_s("opened ipc to daemon: %1%", path);
      serve();
    }
  } catch (const vexa::exception& e) {
    g_servant_log.log_fmt_s("failed to open socket: %1%", e.description());
  }
  agent_->post([self = vexa::refc_obj<servant>(this)](servant_agent::state& agent) {
    agent.set_current(self.raw(), false);
  });
}

void servant::serve() {
  if (!set_non_blocking(fd_, false)) throw vexa::exception::system_error("run", "ioctl");
  const uid_t uid = peer_uid(fd_);
  if (uid == k_no_uid) return;
  g_servant_log.log_fmt_s("checking uid: %1%", std::to_string(uid));
  // Not a word to a service that is not root's.
  if (!trusted_service(uid)) return;

  agent_->post([self = vexa::refc_obj<servant>(this)](servant_agent::state& agent) {
    agent.set_current(self.raw(), true);
  });
  for (;;) {
    std::string body;
    // An announced length over the frame bound ends the link as a read
    // failure does, before anything is sized from it.
    if (agent_protocol::read_frame(fd_, body) != agent_protocol::frame_status::ok) break;
    servant_request request;
    try {
      request = pop_servant_request(std::move(body));
    } catch (const vexa::exception&) {
      break;
    }
    if (!agent_->claim_run()) {
      g_servant_log.log_fmt_s("too many programs running: %1%", request.run_key);
      try {
        write(cout_message(request.run_key, "error running: too many programs running"));
        write(number_message(request.run_key, "exit", -1));
      } catch (const vexa::exception&) {
      }
      continue;
    }
    vexa::refc_obj<servant> self(this);
    vexa::scheduler_pool().execute(vexa::runnable_of([self, request = std::move(request)] {
      self->exec(request);
    }));
  }
  closed_ = true;
  g_servant_log.log("done");
}

void servant::write(const std::string& message) {
  if (closed_) throw vexa::exception::function("write");
  agent_->post([self = vexa::refc_obj<servant>(this), message](servant_agent::state&) {
    if (self->closed_) return;  // "write_": the link has ended meanwhile
    // A failed write shows as the end of the link to the reader.
    agent_protocol::write_frame(self->fd_, message);
  });
}

void servant::exec(const servant_request& request) {
  // The place claimed for this run goes back however the run ends.
  struct run_place {
    servant_agent::state& agent;
    ~run_place() { agent.release_run(); }
  } place{*agent_};

  // The run's reports. A report after the link has closed throws "write",
  // which ends the run's further reports.
  class receiver : public simple_proc {
  public:
    receiver(servant& link, const servant_request& request) : link_(link), request_(request) {}

    void started(int pid) override {
      pid_ = pid;
      g_servant_log.log(two("started: %1% pid: %2%", request_.run_key, std::to_string(pid)));
      // Tracked before the service hears the pid, so that a resign that
      // follows the report always finds the program.
      // A program the runner could not start comes as pid -1, which is
      // nobody's.
      if (request_.session_switch && pid > 0) {
        bound_process process = watch_bound(pid);
        link_.agent().post([pid, process](servant_agent::state& agent) { agent.track_pid(pid, process, true); });
      }
      link_.write(number_message(request_.run_key, "pid", pid));
    }

    void output(const std::string& text) override { link_.write(cout_message(request_.run_key, text)); }

    void exited(int exit_code) override {
      g_servant_log.log(two("exit: %1% code: %2%", request_.run_key, std::to_string(exit_code)));
      // Untracked whether or not the report can still go out, so that no
      // ended run's pid stays behind to be killed.
      if (request_.session_switch && pid_ > 0) {
        const int pid = pid_;
        link_.agent().post([pid](servant_agent::state& agent) { agent.track_pid(pid, nullptr, false); });
      }
      link_.write(number_message(request_.run_key, "exit", exit_code));
    }

  private:
    servant& link_;
    const servant_request& request_;
    int pid_ = -1;
  };

  g_servant_log.log(two("running: %1% exe: %2%", request.run_key, request.program));
  receiver reports(*this, request);
  run_simple_proc(reports, request.program, request.arguments, 0);
}

servant_agent::servant_agent() : state_(new state) {}

servant_agent::~servant_agent() { state_->stop(); }

void servant_agent::start() { state_->start(); }

void servant_agent::session_switch(int kind) {
  state_->post([kind](state& agent) { agent.session_switch(kind); });
}

int servant_agent::retries() const { return state_->retries(); }

int64_t servant_agent::retry_deadline() const { return state_->retry_deadline(); }

std::vector<int> servant_agent::console_bound() {
  auto answer = std::make_shared<std::promise<std::vector<int>>>();
  std::future<std::vector<int>> pids = answer->get_future();
  state_->post([answer](state& agent) { answer->set_value(agent.bound_pids()); });
  return pids.get();
}

namespace {

// Made on first use and kept to the end of the process: its servants and
// their retries run on pool threads that nothing joins.
servant_agent& process_agent() {
  static servant_agent* const agent = new servant_agent;
  return *agent;
}

}  // namespace

void start_servant() { process_agent().start(); }

void on_session_switch(int kind) { process_agent().session_switch(kind); }

}  // namespace daemon_impl::agents_v1
