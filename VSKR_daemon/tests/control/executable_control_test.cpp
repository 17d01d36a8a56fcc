#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../src/control/executable_control_impl.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon_testing/logged.h"
#include "daemon_testing/noting_cb.h"
#include "daemon_testing/parked_child.h"
#include "daemon_testing/platform_root.h"
#include "platform/process_exit_watch.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;
using params = std::map<std::string, std::string>;
using receiver_ref = vexa::refc_obj<daemon_impl::os_proc_cb>;
using control_ref = vexa::refc_obj<daemon_impl::os_proc_ctrl>;

const char* const k_ignore_exit_code = "2021-12-15 LIB-1221 ignore exit code";
const char* const k_wake_logon_user = "2021-11-17 LIB-1200 update osx wake logon user";
constexpr auto k_bound = std::chrono::seconds(60);

// One event and the relative time it came at.
using event = daemon_testing::noted_event;

using daemon_testing::noting_cb;

// The agent's control of one program: counts the stops it is told.
class agent_ctrl final : public daemon_impl::os_proc_ctrl {
public:
  void stop() override { ++stops; }
  std::atomic<int> stops{0};
};

// One agent connection: keeps what it is asked to run, and the receiver,
// through which the test plays the agent's reports.
class fake_connection final : public daemon_impl::proxy_service {
public:
  explicit fake_connection(std::string key, bool refuses = false)
      : daemon_impl::proxy_service(std::move(key)), refuses_(refuses) {}

  control_ref run_control(const receiver_ref& receiver, const params& options, const std::string& binary,
                          const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::string note = binary;
    for (const std::string& arg : args) note += " " + arg;
    for (const auto& [name, value] : options) note += " " + name + "=" + value;
    runs_.push_back(note);
    if (refuses_) {
      // A request that could not be sent: the connection reports it.
      receiver->error("send failed");
      return {};
    }
    receiver_ = receiver;
    control_ = vexa::refc_obj<agent_ctrl>(new agent_ctrl);
    return control_ref(control_.raw());
  }
  bool send(const std::string&) override { return true; }

  // The agent is gone, as the connection's handler marks it.
  void drop() {
    vexa::rec_lock hold(lock());
    set_alive(false);
  }

  strings runs() {
    std::lock_guard<std::mutex> hold(lock_);
    return runs_;
  }
  receiver_ref receiver() {
    std::lock_guard<std::mutex> hold(lock_);
    return receiver_;
  }
  vexa::refc_obj<agent_ctrl> control() {
    std::lock_guard<std::mutex> hold(lock_);
    return control_;
  }
  // The run's end at the agent: it lets go of the receiver.
  void forget() {
    std::lock_guard<std::mutex> hold(lock_);
    receiver_.reset();
  }

private:
  const bool refuses_;
  std::mutex lock_;
  strings runs_;
  receiver_ref receiver_;
  vexa::refc_obj<agent_ctrl> control_;
};

// The agents the test has connected, and the lookups made of them.
class fake_table final : public daemon_impl::agent_table {
public:
  void set_listener(daemon_impl::proxy_state*) override {}
  vexa::refc_obj<daemon_impl::proxy_service> register_proxy(
      const vexa::refc_obj<daemon_impl::proxy_service>&) override {
    return {};
  }
  void unregister_proxy(const vexa::refc_obj<daemon_impl::proxy_service>&) override {}
  void set_console(const vexa::refc_obj<daemon_impl::proxy_service>&, bool) override {}
  vexa::refc_obj<daemon_impl::proxy_service> find_proxy(const std::string& name) override {
    std::lock_guard<std::mutex> hold(lock_);
    lookups_.push_back({name, vexa::relative_time()});
    const auto found = agents_.find(name);
    return found == agents_.end() ? vexa::refc_obj<daemon_impl::proxy_service>() : found->second;
  }

  void connect(const std::string& name, const vexa::refc_obj<fake_connection>& connection) {
    std::lock_guard<std::mutex> hold(lock_);
    agents_[name] = vexa::refc_obj<daemon_impl::proxy_service>(connection.raw());
  }
  // The times of the lookups of name.
  std::vector<int64_t> lookups(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<int64_t> times;
    for (const event& lookup : lookups_)
      if (lookup.text == name) times.push_back(lookup.at);
    return times;
  }

private:
  std::mutex lock_;
  std::map<std::string, vexa::refc_obj<daemon_impl::proxy_service>> agents_;
  std::vector<event> lookups_;
};

class fake_sessions final : public daemon_impl::session_manager {
public:
  explicit fake_sessions(std::string start_file) : start_file_(std::move(start_file)) {}
  void request_check(int64_t delay_ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    checks_.push_back(delay_ms);
  }
  const std::string& start_file() const override { return start_file_; }
  vexa::fut<bool> agent_present() const override { return present_; }
  bool& logon_woken() override { return logon_woken_; }

  std::vector<int64_t> checks() {
    std::lock_guard<std::mutex> hold(lock_);
    return checks_;
  }

private:
  const std::string start_file_;
  vexa::fut<bool> present_;
  bool logon_woken_ = false;
  std::mutex lock_;
  std::vector<int64_t> checks_;
};

using daemon_testing::parked_child;

pid_t ended_pid() {
  parked_child child;
  const pid_t pid = child.pid();
  child.release();
  child.reap();
  return pid;
}

// The session key of a user the test may run children as: 501 as root, the
// test's own user otherwise.
std::string own_key() { return geteuid() == 0 ? "501" : std::to_string(geteuid()); }
std::optional<uid_t> own_child_uid() { return geteuid() == 0 ? std::optional<uid_t>(501) : std::nullopt; }

// The control over the test's own table, manager and monitor, on the manual
// clock, with the start file in a folder of the test's own.
class executable_control : public ::testing::Test {
protected:
  executable_control()
      : sessions_(folder_.file("agentstart")),
        control_(daemon_impl::make_executable_control({[this]() -> daemon_impl::agent_table& { return table_; },
                                                       [this]() -> daemon_impl::session_manager& { return sessions_; },
                                                       [this]() -> daemon_impl::os_sys_console& { return *monitor_; }})) {}

  // Every task of the control queue due by now has run: a probe due now is
  // handed to the queue after them.
  void settle() {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    vexa::schedule_task_executor(clock_.now(), vexa::stt_absolute, daemon_impl::control_queue().as_executor(),
                                 vexa::runnable_of([ran] { ran->set_value(); }));
    ASSERT_EQ(done.wait_for(k_bound), std::future_status::ready);
  }
  // Moves the clock by ms, less than the shortest pause between attempts,
  // so that at most one attempt of a start comes due in it.
  void step(int64_t ms) {
    clock_.advance(ms);
    settle();
  }
  void step_through(int64_t total_ms, int64_t by_ms = 10) {
    for (int64_t moved = 0; moved < total_ms; moved += by_ms) step(by_ms);
  }
  // What was posted to the control queue so far has run.
  void drain() {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    daemon_impl::control_queue().execute(vexa::runnable_of([ran] { ran->set_value(); }));
    ASSERT_EQ(done.wait_for(k_bound), std::future_status::ready);
  }
  // The control has let go of the caller's receiver: every step that holds
  // the start has run.
  static bool released(const vexa::refc_obj<noting_cb>& caller) {
    return vexa_testing::eventually([&] { return caller->refc_count() == 1; });
  }

  // Starts executable where no agent ever comes, the clock moving, until
  // its final event.
  vexa::refc_obj<noting_cb> run(const params& parameters, const std::string& executable = "/bin/true") {
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    control_->run(receiver_ref(caller.raw()), parameters, executable, {"-x"});
    return caller;
  }

  vexa_testing::manual_clock clock_;
  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), 0};
  fake_table table_;
  fake_sessions sessions_;
  std::unique_ptr<daemon_impl::os_sys_console> monitor_ = daemon_impl::os_sys_console::make();
  std::unique_ptr<daemon_impl::os_sys_v2> control_;
};

TEST_F(executable_control, without_an_agent_attempts_come_until_the_deadline) {
  struct Case {
    const char* name;
    std::string session;
    int64_t start_at;  // after the first start of the control
    int64_t deadline;  // after the first start of the control
  };
  const Case cases[] = {
      {"the first start waits 12 s", "s0", 0, 12000},
      {"a start in the first 12 s waits for them to end", "s1", 1000, 12000},
      {"a later start waits 6 s", "s2", 7000, 13000},
  };
  vexa_testing::flag_switch wake(k_wake_logon_user, false);
  const int64_t t0 = clock_.now();
  std::map<std::string, vexa::refc_obj<noting_cb>> callers;
  std::vector<int64_t> touches;
  const std::string start_file = sessions_.start_file();
  for (int64_t t = 0; t <= 14000; ++t) {
    for (const Case& c : cases)
      if (c.start_at == t) callers[c.session] = run({{"session", c.session}});
    step(1);
    if (::access(start_file.c_str(), F_OK) == 0) {
      touches.push_back(clock_.now() - t0);
      ::unlink(start_file.c_str());
    }
  }
  size_t attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> times = table_.lookups(c.session);
    ASSERT_GE(times.size(), 2u);
    attempts += times.size();
    for (int64_t& at : times) at -= t0;
    EXPECT_EQ(times.front(), c.start_at + 200);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 351) << i;
      EXPECT_LE(times[i] - times[i - 1], 549) << i;
    }
    // The error comes at the first attempt at or after the deadline.
    EXPECT_LT(times[times.size() - 2], c.deadline);
    EXPECT_GE(times.back(), c.deadline);
    const std::vector<event> events = callers.at(c.session)->timed_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "error Cannot start executable - no agent running.");
    EXPECT_EQ(events[0].at - t0, times.back());
    EXPECT_TRUE(released(callers.at(c.session)));
  }
  // The start file at each start's first attempt only, and a session check
  // at every attempt that waits on.
  EXPECT_EQ(touches, (std::vector<int64_t>{200, 1200, 7200}));
  EXPECT_EQ(sessions_.checks(), std::vector<int64_t>(attempts - 3, 100));
  EXPECT_FALSE(sessions_.logon_woken());
}

TEST_F(executable_control, a_stop_before_any_agent_ends_the_start_once) {
  struct Case {
    const char* name;
    int64_t stop_at;  // after the run
    int64_t ends_at;  // the earliest the error may come
    size_t lookups;   // of an agent, before the attempt that finds the stop
  };
  const Case cases[] = {
      {"before the first attempt", 100, 200, 0},
      {"between attempts", 300, 200 + 351, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t t0 = clock_.now();
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    const control_ref control = control_->run(receiver_ref(caller.raw()), {{"session", c.name}}, "/bin/true", {});
    vexa_testing::log_catcher log({"proc."});
    step_through(c.stop_at);
    control->stop();
    control->stop();
    // A millisecond at a time, so that the error comes at its attempt's own time.
    step_through(2000, 1);
    const std::vector<event> events = caller->timed_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "error Executable already stopped.");
    EXPECT_GE(events[0].at - t0, c.ends_at);
    EXPECT_LE(events[0].at - t0, c.ends_at == 200 ? 200 : 549 + 200);
    // The second stop only logs; nothing is looked up after the error.
    const strings lines = log.snapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" run2: stop: 0 pid: 0 ctrl: 0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" run2: stop: 1 pid: 0 ctrl: 0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" run2: error: Executable already stopped."), std::string::npos) << lines[2];
    EXPECT_EQ(table_.lookups(c.name).size(), c.lookups);
    EXPECT_TRUE(released(caller));
  }
}

TEST_F(executable_control, a_start_that_cannot_begin_fails_at_its_first_attempt) {
  struct Case {
    const char* name;
    std::string executable;
    bool connected;
    bool refuses;
    strings events;
  };
  const Case cases[] = {
      {"no such executable", "/nonexistent/program", true, false, {"error executable not found"}},
      {"a folder", "/bin", true, false, {"error executable not found"}},
      {"a request the connection cannot send", "/bin/true", true, true, {"error send failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::refc_obj<fake_connection> agent(new fake_connection("501", c.refuses));
    table_.connect(c.name, agent);
    vexa::refc_obj<noting_cb> caller = run({{"session", c.name}}, c.executable);
    // The connection's own error waits as every error of the agent's does.
    step_through(500);
    EXPECT_EQ(caller->events(), c.events);
    EXPECT_EQ(agent->runs().size(), c.refuses ? 1u : 0u);
    EXPECT_TRUE(released(caller));
  }
}

TEST_F(executable_control, the_agents_reports_reach_the_caller_with_one_end) {
  vexa_testing::flag_switch ignore(k_ignore_exit_code, false);
  vexa::refc_obj<fake_connection> agent(new fake_connection(own_key()));
  table_.connect("", agent);
  parked_child child(own_child_uid());
  const pid_t pid = child.pid();
  vexa::refc_obj<noting_cb> caller(new noting_cb);
  vexa_testing::log_catcher log({"proc."});
  const control_ref control = control_->run(receiver_ref(caller.raw()), {{"k", "v"}}, "/bin/true", {"-a", "b"});
  step_through(200);
  ASSERT_EQ(agent->runs(), strings{"/bin/true -a b k=v"});
  receiver_ref reports = agent->receiver();
  ASSERT_TRUE(reports);
  reports->starting();
  reports->session(own_key());
  reports->started(pid);
  reports->cout("line");
  reports->stopped(3);
  drain();
  // The exit after the agent's own end adds nothing.
  child.release();
  EXPECT_EQ(child.reap(), 0);
  reports.reset();
  agent->forget();
  EXPECT_TRUE(released(caller));
  EXPECT_EQ(caller->events(),
            (strings{"starting", "session " + own_key(), "started " + std::to_string(pid), "cout line", "stopped 3"}));
  const strings lines = log.snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" run2: starting \"/bin/true\" in session " + own_key() + " ..."), std::string::npos);
  EXPECT_NE(lines[1].find(" run2: proc started pid: "), std::string::npos);
  EXPECT_NE(lines[2].find(" run2: stopped ec: 3"), std::string::npos);
}

// An agent that lets go of a run without a word about its end: the caller
// still gets one.
TEST_F(executable_control, a_run_let_go_of_without_an_end_fails) {
  vexa::refc_obj<fake_connection> agent(new fake_connection("501"));
  table_.connect("", agent);
  vexa::refc_obj<noting_cb> caller = run({});
  step_through(200);
  ASSERT_EQ(agent->runs().size(), 1u);
  agent->receiver()->session("501");
  drain();
  agent->forget();
  EXPECT_TRUE(released(caller));
  EXPECT_EQ(caller->events(), (strings{"session 501", "error internal error - not signaled"}));
}

// The lines about starts, without the start's own "proc.N " and with pid as P.
strings start_lines(const vexa_testing::log_catcher& log, pid_t pid) {
  strings lines;
  for (std::string line : log.snapshot()) {
    if (line.rfind("proc.", 0) != 0) continue;
    line = line.substr(line.find(' ') + 1);
    const std::string number = std::to_string(pid);
    for (size_t at = line.find(number); at != std::string::npos; at = line.find(number, at + 1))
      line.replace(at, number.size(), "P");
    lines.push_back(line);
  }
  return lines;
}

// With the exit code ignored: the exit watch's report has been handled.
bool exit_handled(const vexa_testing::log_catcher& log) {
  return vexa_testing::eventually([&] {
    for (const std::string& line : log.snapshot())
      if (line.find(" run2: stop with proxy_alive: ") != std::string::npos) return true;
    return false;
  });
}

// How a run ends, with the exit code ignored or not: the agent's error,
// the exit watch, a stop and the agent's own report, in the order they come.
TEST_F(executable_control, a_runs_end_follows_the_agent_and_the_exit_watch) {
  enum class ender { none, control_stop, console_change };
  struct Case {
    const char* name;
    bool ignore_exit_code;
    bool agent_drops;
    bool agent_error;
    ender ends;
    bool exits;            // the program ends by itself
    int agent_code;        // reported by the agent 1 s after the exit; -1: none
    int64_t end_wait;      // after the exit, before the end reaches the caller
    std::string end;       // the caller's final event
    strings lines;         // after "starting ..."
    bool killed;
  };
  const Case cases[] = {
      {"a dropped agent's error ends the start", false, true, true, ender::none, false, -1, 0, "error agent gone",
       {"run2: proc started pid: P", "run2: error: agent gone"}, false},
      {"a live agent's error ends the start, also with the exit code ignored", true, false, true, ender::none, false,
       -1, 0, "error agent gone",
       // The program's later exit is still noted.
       {"run2: proc started pid: P", "run2: error: agent gone", "run2: stop with proxy_alive: 1"}, false},
      {"with the exit code ignored a dropped agent's error waits for the exit", true, true, true, ender::none, true,
       -1, 10, "stopped 0",
       {"run2: proc started pid: P", "run2: ignoring error: agent gone", "run2: stop with proxy_alive: 0",
        "run2: stopped ec: 0"},
       false},
      {"with the exit code ignored a stop after the agent dropped ends with 9", true, true, true, ender::control_stop,
       false, -1, 10, "stopped 9",
       {"run2: proc started pid: P", "run2: ignoring error: agent gone", "run2: stop: 0 pid: P ctrl: 1",
        "run2: stop with proxy_alive: 0", "run2: stopped ec: 9"},
       true},
      {"with the exit code ignored a live agent's code after the exit wins", true, false, false, ender::none, true, 5,
       1000, "stopped 5", {"run2: proc started pid: P", "run2: stop with proxy_alive: 1", "run2: stopped ec: 5"},
       false},
      {"with the exit code ignored a live agent gets 3 s for its code", true, false, false, ender::none, true, -1, 3000,
       "stopped 0", {"run2: proc started pid: P", "run2: stop with proxy_alive: 1", "run2: stopped ec: 0"}, false},
      {"the exit watch ends the start with 0", false, false, false, ender::none, true, -1, 0, "stopped 0",
       {"run2: proc started pid: P", "run2: stopped ec: 0"}, false},
      {"a stop tells the agent and kills the program through the watch", false, false, false, ender::control_stop,
       false, -1, 0, "stopped 0",
       {"run2: proc started pid: P", "run2: stop: 0 pid: P ctrl: 1", "run2: stopped ec: 0"}, true},
      {"a console change stops a start that watches it", false, false, false, ender::console_change, false, -1, 0,
       "stopped 0", {"run2: proc started pid: P", "run2: stop: 0 pid: P ctrl: 1", "run2: stopped ec: 0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch ignore(k_ignore_exit_code, c.ignore_exit_code);
    monitor_->switch_to(own_key());
    vexa::refc_obj<fake_connection> agent(new fake_connection(own_key()));
    table_.connect(c.name, agent);
    parked_child child(own_child_uid());
    const pid_t pid = child.pid();
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    vexa_testing::log_catcher log({"proc.", "notify: "});
    params parameters = {{"session", c.name}};
    if (c.ends == ender::console_change) parameters["session_switch"] = "1";
    const control_ref control = control_->run(receiver_ref(caller.raw()), parameters, "/bin/true", {});
    step_through(200);
    receiver_ref reports = agent->receiver();
    ASSERT_TRUE(reports);
    reports->session(own_key());
    reports->started(pid);
    drain();
    if (c.agent_drops) agent->drop();
    if (c.agent_error) {
      reports->error("agent gone");
      step(299);
      EXPECT_EQ(caller->events().size(), 2u) << "an agent's error waits 300 ms";
      step(1);
    }
    if (c.ends == ender::control_stop) control->stop();
    if (c.ends == ender::console_change) monitor_->switch_to("another");
    if (c.exits) child.release();
    if (c.exits || c.ends != ender::none) {
      const std::string exited = "notify: process " + std::to_string(pid) + " exited";
      ASSERT_TRUE(daemon_testing::eventually_logged(log, exited));
      if (c.ignore_exit_code) {
        ASSERT_TRUE(exit_handled(log));
      }
      drain();
      if (c.agent_code >= 0) {
        step_through(c.end_wait);
        reports->stopped(c.agent_code);
        drain();
      } else if (c.end_wait > 0) {
        step_through(c.end_wait - 10);
        EXPECT_EQ(caller->events().size(), 2u) << "ended before its wait";
        step_through(10);
      } else {
        ASSERT_TRUE(vexa_testing::eventually([&] { return caller->events().size() == 3; }));
      }
    }
    // Nothing more comes: not the agent's late report, nor the exit.
    reports->stopped(77);
    reports.reset();
    agent->forget();
    const bool ended_before = !child.alive();
    child.release();
    const int status = child.reap();
    if (c.ignore_exit_code) {
      // The exit's own end is timed from its handling: the clock moves on
      // only once that has run.
      ASSERT_TRUE(exit_handled(log));
      drain();
    }
    step_through(3100);
    EXPECT_TRUE(released(caller));
    EXPECT_EQ(caller->events(), (strings{"session " + own_key(), "started " + std::to_string(pid), c.end}));
    strings expected = {"run2: starting \"/bin/true\" in session " + own_key() + " ..."};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(start_lines(log, pid), expected);
    EXPECT_EQ(ended_before, c.killed || c.exits);
    EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed);
    EXPECT_EQ(agent->control()->stops, c.ends == ender::none ? 0 : 1);
  }
}

// A "started" pid must name a live process of the agent's own user before
// it is watched or killed.
TEST_F(executable_control, a_started_pid_of_another_user_or_none_is_refused) {
  enum class reported { other_user, gone, zero, too_large };
  struct Case {
    const char* name;
    reported pid;
    std::string reason;  // the logged reason, P for the pid
  };
  const Case cases[] = {
      {"a process of another user", reported::other_user, "error: process P belongs to user 502, not 501"},
      {"a pid that is gone", reported::gone, "error: no process P"},
      {"pid 0", reported::zero, "error: not a process id: 0"},
      {"a pid beyond any process", reported::too_large, "error: not a process id: 4294967296"},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pid == reported::other_user && geteuid() != 0) {
      skipped = true;
      continue;
    }
    vexa_testing::flag_switch ignore(k_ignore_exit_code, false);
    vexa::refc_obj<fake_connection> agent(new fake_connection(own_key()));
    table_.connect(c.name, agent);
    std::optional<parked_child> child;
    if (c.pid == reported::other_user) child.emplace(uid_t{502});
    const uint64_t pid = c.pid == reported::other_user ? child->pid()
                         : c.pid == reported::gone     ? ended_pid()
                         : c.pid == reported::zero     ? 0
                                                       : uint64_t{1} << 32;
    if (child) {
      // The child is under its own user once its status says so.
      ASSERT_TRUE(vexa_testing::eventually([&] {
        return vexa_testing::read_file("/proc/" + std::to_string(pid) + "/status").find("Uid:\t502") !=
               std::string::npos;
      }));
    }
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    vexa_testing::log_catcher log({"proc."});
    const control_ref control = control_->run(receiver_ref(caller.raw()), {{"session", c.name}}, "/bin/true", {});
    step_through(200);
    receiver_ref reports = agent->receiver();
    ASSERT_TRUE(reports);
    const size_t watched = platform::process_exit_watch::instance().pending();
    reports->started(pid);
    EXPECT_EQ(platform::process_exit_watch::instance().pending(), watched);
    step(299);
    EXPECT_TRUE(caller->events().empty());
    step(1);
    EXPECT_EQ(caller->events(), strings{"error Internal error - process wait failed."});
    // A stop still tells the agent, and kills nothing.
    control->stop();
    drain();
    reports.reset();
    agent->forget();
    EXPECT_TRUE(released(caller));
    EXPECT_EQ(agent->control()->stops, 1);
    if (child) {
      EXPECT_TRUE(child->alive());
    }
    std::string reason = c.reason;
    if (const size_t at = reason.find('P'); at != std::string::npos) reason.replace(at, 1, std::to_string(pid));
    EXPECT_EQ(start_lines(log, -1), (strings{"run2: starting \"/bin/true\" in session " + own_key() + " ...",
                                               "run2: " + reason, "run2: error: Internal error - process wait failed.",
                                               "run2: stop: 0 pid: 0 ctrl: 1"}));
  }
  if (skipped) GTEST_SKIP() << "a process of another user needs root";
}

// Adopting a process the control did not start: watched from the caller's
// pid, stopped only by the console monitor.
TEST_F(executable_control, an_adopted_process_is_watched_until_it_ends) {
  enum class kind { zero, gone, live };
  struct Case {
    const char* name;
    kind pid;
    bool ignore_exit_code;
    bool console_change;
    strings events;  // P for the pid
    strings lines;
    bool killed;
  };
  const Case cases[] = {
      {"pid 0", kind::zero, false, false, {"error Invalid process provided."},
       {"running2: check pid: 0, uid: 501", "running2: error: not a process id: 0"}, false},
      {"a pid that is gone", kind::gone, false, false, {"error Invalid process provided."},
       {"running2: check pid: P, uid: 501",
        "running2: error: :Error from 'pidfd_open' (called in 'init'): 3, No such process"},
       false},
      {"a process that ends", kind::live, false, false, {"session 501", "started P", "stopped 0"},
       {"running2: check pid: P, uid: 501"}, false},
      {"a process that ends, the exit code ignored", kind::live, true, false, {"session 501", "started P", "stopped 0"},
       {"running2: check pid: P, uid: 501"}, false},
      {"a console change kills it", kind::live, false, true, {"session 501", "started P", "stopped 0"},
       {"running2: check pid: P, uid: 501", "proc_ctrl: terminate: P"}, true},
      {"a console change kills it, the exit code ignored", kind::live, true, true,
       {"session 501", "started P", "stopped 9"}, {"running2: check pid: P, uid: 501", "proc_ctrl: terminate: P"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch ignore(k_ignore_exit_code, c.ignore_exit_code);
    monitor_->switch_to("501");
    std::optional<parked_child> child;
    if (c.pid == kind::live) child.emplace();
    daemon_client::ifc_caller_info who;
    who.pid = c.pid == kind::live ? child->pid() : c.pid == kind::gone ? ended_pid() : 0;
    who.session = "501";
    const std::string pid = std::to_string(who.pid);
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    vexa_testing::log_catcher log({"running2: ", "proc_ctrl: "});
    control_->running_cb(who, receiver_ref(caller.raw()), {{"session_switch", c.console_change ? "1" : ""}});
    if (child) {
      if (c.console_change)
        monitor_->switch_to("502");
      else
        child->release();
    }
    ASSERT_TRUE(vexa_testing::eventually([&] { return caller->events().size() == c.events.size(); }));
    int status = child ? child->reap() : 0;
    EXPECT_TRUE(released(caller));
    strings events = c.events;
    for (std::string& e : events)
      if (const size_t at = e.find('P'); at != std::string::npos) e.replace(at, 1, pid);
    strings lines = c.lines;
    for (std::string& l : lines)
      for (size_t at = l.find(": P"); at != std::string::npos; at = l.find(": P")) l.replace(at + 2, 1, pid);
    EXPECT_EQ(caller->events(), events);
    EXPECT_EQ(log.snapshot(), lines);
    EXPECT_EQ(child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed);
  }
}

// The login session is woken once per process, while the flag is on.
TEST_F(executable_control, the_login_session_is_woken_once) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    vexa_testing::flag_switch wake(k_wake_logon_user, on);
    sessions_.logon_woken() = false;
    vexa_testing::log_catcher log({"launchd: "});
    vexa::refc_obj<noting_cb> first = run({{"session", "none"}});
    vexa::refc_obj<noting_cb> second = run({{"session", "none"}});
    step_through(12600);
    EXPECT_EQ(first->events(), strings{"error Cannot start executable - no agent running."});
    EXPECT_EQ(second->events(), strings{"error Cannot start executable - no agent running."});
    EXPECT_EQ(sessions_.logon_woken(), on);
    // Nobody is logged in under the test's root, and this system has no
    // login window to restart.
    const strings woken = {"launchd: no sessions alive - restarting loginwindow", "launchd: no login window restart"};
    EXPECT_EQ(log.snapshot(), on ? woken : strings());
  }
}

}  // namespace
