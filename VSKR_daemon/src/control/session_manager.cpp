#include "daemon/session_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs_notifier.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "base/threads/time.h"
#include "daemon/agent_table.h"
#include "daemon/helper_service.h"
#include "daemon/installation.h"
#include "daemon/launchd_jobs.h"
#include "daemon/launchd_sessions.h"
#include "daemon/osx_session.h"
#include "daemon/service_end.h"

namespace daemon_impl {
namespace {

const vexa::errlog g_log("agents");

// Two checks are at least this far apart, so that a burst of requests
// (agents coming and going, seat changes) costs one look.
constexpr int64_t k_check_spacing_ms = 300;
// A check this far ahead or more touches the start file early as well, so
// that launchd has started an agent by the time the check looks for it.
constexpr int64_t k_early_touch_from_ms = 1001;
constexpr int64_t k_early_touch_lead_ms = 300;
// A seat change: the console's owner has changed or is about to.
constexpr int64_t k_seat_change_delay_ms = 200;
// A lost agent, or the executable control missing one: long enough for a
// replacement of the same session to connect first.
constexpr int64_t k_agent_check_delay_ms = 2000;
// The installation has ended: the new job may already have started agents.
constexpr int64_t k_installed_check_delay_ms = 100;
// start gives the console user's agent this long to be there.
constexpr int64_t k_presence_wait_ms = 400;
// stop waits for a running installation 50 times 100 ms at most.
constexpr int k_install_polls = 50;
constexpr int64_t k_install_poll_ms = 100;
// The watcher registers its folder at once; a watcher that says nothing in
// this time is not waited for any longer.
constexpr std::chrono::seconds k_watch_registration_bound{5};

void touch_start_file(const std::string& path) {
  try {
    osx::launchd::touch_file(path);
  } catch (const vexa::exception&) {
    // The next check touches it again.
  }
}

// The folder of the login manager's seat records: its seat0 file stands for
// the console device, which changes when somebody logs in or out at the
// console.
std::string seats_folder() { return daemon_service::platform_root() + "/run/systemd/seats"; }

// What the timed tasks, the seat watch and the manager share: the manager
// may go (tests) while a task is still queued.
class manager_core : public std::enable_shared_from_this<manager_core> {
public:
  manager_core(std::string start_file, agent_table& table) : start_file_(std::move(start_file)), table_(table) {}

  void request_check(int64_t delay_ms) {
    if (pending_.fetch_add(1) == 0) schedule(delay_ms);
  }

  const std::string& start_file() const { return start_file_; }
  vexa::fut<bool> agent_present() const { return present_; }
  bool& logon_woken() { return logon_woken_; }

private:
  // Runs work on the control queue at deadline, unless the manager has gone
  // by then.
  void post_at(int64_t deadline, void (manager_core::*work)()) {
    const std::weak_ptr<manager_core> weak = weak_from_this();
    vexa::schedule_task_executor(deadline, vexa::stt_absolute, control_queue().as_executor(),
                                 vexa::runnable_of([weak, work] {
                                   if (const std::shared_ptr<manager_core> core = weak.lock()) ((*core).*work)();
                                 }));
  }

  void schedule(int64_t delay_ms) {
    const int64_t now = vexa::relative_time();
    const int64_t due = std::max(now + delay_ms, not_before_.load());
    try {
      if (due - now >= k_early_touch_from_ms) post_at(due - k_early_touch_lead_ms, &manager_core::touch);
      post_at(due, &manager_core::check);
    } catch (const vexa::exception& e) {
      // No check will come for the requests counted so far: the next
      // request schedules afresh.
      g_log.log_fmt_s("check not scheduled: %1%", e.description());
      pending_ = 0;
    }
  }

  void touch() { touch_start_file(start_file_); }

  void check() {
    const int snapshot = pending_.load();
    bool served = false;
    try {
      const std::string key = std::to_string(osx::get_console());
      if (table_.find_proxy(key)) {
        served = true;
        if (present_.status() == vexa::fut_pending) present_.set(true);
      }
    } catch (const vexa::exception&) {
      // Nobody known at the console: the agents are started all the same.
    }
    if (!served) touch();
    not_before_ = vexa::relative_time() + k_check_spacing_ms;
    // Requests that came in while this check ran get one check more.
    if (pending_.fetch_sub(snapshot) != snapshot) schedule(0);
  }

  const std::string start_file_;
  agent_table& table_;
  vexa::fut<bool> present_;
  std::atomic<int> pending_{0};
  // Written by checks on the control queue, read by the request that
  // schedules the next one on any thread.
  std::atomic<int64_t> not_before_{0};
  bool logon_woken_ = false;
};

// The seat watch's receiver: every change of the seat records asks for a
// check soon. It also tells its manager when the watch is in place.
class singleton_cb final : public vexa::fs_notifier_cb {
public:
  explicit singleton_cb(std::weak_ptr<manager_core> core) : core_(std::move(core)) {}

  void on_change(const std::string& path) override {
    // Logged once the check is asked for, so that whoever reads the line
    // finds the check already scheduled.
    if (const std::shared_ptr<manager_core> core = core_.lock()) core->request_check(k_seat_change_delay_ms);
    g_log.log_fmt_s("seat changed: %1%", path);
  }
  void on_watch(const std::string&) override { registered(); }
  void on_watch_failed(const std::string&) override { registered(); }

  // Waits a bounded time for the watcher's first word on its folder.
  void wait_registered() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, k_watch_registration_bound, [&] { return registered_; });
  }

private:
  void registered() {
    const std::lock_guard<std::mutex> hold(lock_);
    registered_ = true;
    changed_.notify_all();
  }

  const std::weak_ptr<manager_core> core_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool registered_ = false;
};

class session_manager_impl final : public session_manager {
public:
  session_manager_impl(std::string start_file, agent_table& table)
      : core_(std::make_shared<manager_core>(std::move(start_file), table)) {
    try {
      const vexa::refc_obj<singleton_cb> receiver(new singleton_cb(core_));
      notifier_ = vexa::refc_obj<vexa::fs_notifier_ex>(new vexa::fs_notifier_ex(receiver, -1));
      notifier_->add_dir(seats_folder(), 0);
      // A seat change from now on is seen: one before the watch stood would
      // be lost until the next request.
      receiver->wait_registered();
    } catch (const vexa::exception& e) {
      g_log.log_fmt_s("no console watch: %1%", e.description());
    }
    touch_start_file(core_->start_file());
  }

  ~session_manager_impl() override {
    // Stops the watch first: its receiver reaches the core.
    notifier_.reset();
    core_.reset();
    // A check already running keeps the core, whose table the test that
    // made this manager may let go next: it is waited for.
    std::mutex lock;
    std::condition_variable drained;
    bool done = false;
    control_queue().execute(vexa::runnable_of([&] {
      const std::lock_guard<std::mutex> hold(lock);
      done = true;
      drained.notify_all();
    }));
    std::unique_lock<std::mutex> hold(lock);
    drained.wait_for(hold, std::chrono::seconds(10), [&] { return done; });
  }

  void request_check(int64_t delay_ms) override { core_->request_check(delay_ms); }
  const std::string& start_file() const override { return core_->start_file(); }
  vexa::fut<bool> agent_present() const override { return core_->agent_present(); }
  bool& logon_woken() override { return core_->logon_woken(); }

private:
  std::shared_ptr<manager_core> core_;
  vexa::refc_obj<vexa::fs_notifier_ex> notifier_;
};

// The agent table's listener: logs the agents as they come and go and has
// a lost one's session checked.
class agent_listener final : public proxy_state {
public:
  explicit agent_listener(session_manager* sessions) : sessions_(sessions) {}

  void agent_changed(const std::string& session_key, bool present) override {
    g_log.log(vexa::fmt("%1% %2%").add(present ? "have" : "gone").add(session_key).str());
    if (!present) manager().request_check(k_agent_check_delay_ms);
  }

  std::string console_session() override { return std::to_string(osx::get_console()); }

private:
  session_manager& manager() const { return sessions_ ? *sessions_ : session_manager::get(); }

  session_manager* const sessions_;
};

// What the agent installation shares with the proxy: the installation runs
// on a pool thread and may outlive a stop that gave up waiting for it.
struct proxy_core {
  explicit proxy_core(agent_proxy_parts p) : parts(std::move(p)) {}

  session_manager& sessions() const { return parts.sessions ? *parts.sessions : session_manager::get(); }

  const agent_proxy_parts parts;
  // Installations posted and not yet ended.
  std::atomic<int> installing{0};

  std::mutex lock;
  std::condition_variable installed;
  // Set once, by the first init_accept (or the first use).
  std::once_flag labels_built;
  std::string agent_label;
};

void install_agents(const std::shared_ptr<proxy_core>& core, const std::string& label) {
  g_log.log_fmt_s("installing helper %1% ... ", label);
  try {
    osx::launchd::remove_agent(label);
    const std::vector<std::string> command =
        daemon_service::installation::get().command_line({"--service-agent"}, true);
    g_log.log_fmt_s("args: %1%", vexa::join_tokens(",", command));
    osx::launchd::install_agent(label, command, core->sessions().start_file(), false);
  } catch (...) {
    g_log.log_fmt("failed to install service");
  }
  // Counted down rather than cleared: a second installation still running
  // keeps stop waiting for it.
  {
    const std::lock_guard<std::mutex> hold(core->lock);
    --core->installing;
    core->installed.notify_all();
  }
  core->sessions().request_check(k_installed_check_delay_ms);
}

class os_sys_v2_agent_proxy_impl final : public os_sys_v2_agent_proxy {
public:
  explicit os_sys_v2_agent_proxy_impl(agent_proxy_parts parts) : core_(std::make_shared<proxy_core>(std::move(parts))) {}

  ~os_sys_v2_agent_proxy_impl() override {
    // Only tests let a proxy go: its installations end first, as far as
    // their clock lets them.
    std::unique_lock<std::mutex> hold(core_->lock);
    core_->installed.wait_for(hold, std::chrono::seconds(10), [&] { return core_->installing.load() == 0; });
  }

  void init_accept() override {
    build_labels();
    auto listener = std::make_unique<agent_listener>(core_->parts.sessions);
    proxy_state& state = *listener;
    vexa::refc_obj<proxy_handler> previous;
    bool previous_running = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      previous = std::move(acceptor_);
      previous_running = std::exchange(loop_running_, false);
    }
    // Two accept loops would fight over one socket, and an acceptor that
    // goes takes the socket's file with it: the previous one ends its loop
    // and goes before the next opens the socket again.
    if (previous && previous_running) previous->stop();
    previous.reset();
    vexa::refc_obj<proxy_handler> acceptor =
        core_->parts.make_acceptor ? core_->parts.make_acceptor(state) : create_proxy_acceptor(state);
    const std::lock_guard<std::mutex> hold(lock_);
    // The table may still name an earlier listener: every listener stays.
    listeners_.push_back(std::move(listener));
    acceptor_ = std::move(acceptor);
  }

  bool start() override {
    const std::string label = agent_label();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // A second start leaves the running accept loop alone.
      if (acceptor_ && !loop_running_) {
        loop_running_ = true;
        const vexa::refc_obj<proxy_handler> acceptor = acceptor_;
        vexa::scheduler_pool().execute(vexa::runnable_of([acceptor] { acceptor->handle(); }));
      } else if (!acceptor_) {
        g_log.log_fmt("no acceptor: agents are not accepted");
      }
    }
    ++core_->installing;
    const std::shared_ptr<proxy_core> core = core_;
    vexa::scheduler_pool().execute(vexa::runnable_of([core, label] { install_agents(core, label); }));
    try {
      core_->sessions().agent_present().wait(k_presence_wait_ms, false);
    } catch (const vexa::exception&) {
      // The executable control waits for the agents itself.
    }
    return true;
  }

  void stop() override {
    const std::string label = agent_label();
    // The polls keep their places on the clock from here, so that no poll
    // counts for less than its 100 ms however late it runs.
    const int64_t started = vexa::relative_time();
    g_log.log_fmt_s("removing helper %1% ... ", label);
    for (int poll = 1; poll <= k_install_polls && core_->installing.load() != 0; ++poll) {
      vexa::ptimer(started + poll * k_install_poll_ms).sync();
    }
    try {
      osx::launchd::remove_agent(label);
    } catch (const vexa::exception& e) {
      g_log.log_fmt_s("removing the agents' job: %1%", e.description());
    }
    vexa::refc_obj<proxy_handler> acceptor;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      acceptor = std::move(acceptor_);
      loop_running_ = false;
    }
    // Without init_accept there is nothing to stop; the job is gone. A
    // stopped acceptor is let go, and its socket with it.
    if (acceptor) acceptor->stop();
  }

  void check() override { core_->sessions().request_check(k_agent_check_delay_ms); }

private:
  void build_labels() {
    std::call_once(core_->labels_built, [&] {
      std::string name;
      if (core_->parts.short_name) {
        name = core_->parts.short_name();
      } else {
        std::string display;
        name = daemon_service::installation::get().names(display);
      }
      core_->agent_label = daemon_service::labels_for(name).agent;
    });
  }

  std::string agent_label() {
    build_labels();
    return core_->agent_label;
  }

  const std::shared_ptr<proxy_core> core_;
  std::mutex lock_;
  vexa::refc_obj<proxy_handler> acceptor_;
  bool loop_running_ = false;
  std::vector<std::unique_ptr<agent_listener>> listeners_;
};

}  // namespace

session_manager& session_manager::get() {
  static session_manager_impl* const manager =
      new session_manager_impl(daemon_service::installation::get().agent_start_file(), agent_table::get());
  return *manager;
}

std::unique_ptr<session_manager> session_manager::make(std::string start_file, agent_table& table) {
  return std::make_unique<session_manager_impl>(std::move(start_file), table);
}

os_sys_v2_agent_proxy& agent_proxy() {
  static os_sys_v2_agent_proxy_impl* const proxy = new os_sys_v2_agent_proxy_impl(agent_proxy_parts{});
  return *proxy;
}

std::unique_ptr<os_sys_v2_agent_proxy> make_agent_proxy(agent_proxy_parts parts) {
  return std::make_unique<os_sys_v2_agent_proxy_impl>(std::move(parts));
}

}  // namespace daemon_impl
