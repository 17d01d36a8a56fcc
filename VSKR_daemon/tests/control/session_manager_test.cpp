#include "daemon/session_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../launchd/job_clock.h"
#include "base/files/fs.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "base/threads/time.h"
#include "clock_steps.h"
#include "daemon/agent_table.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon/launchd_jobs.h"
#include "daemon/os_sys_v2.h"
#include "daemon_testing/logged.h"
#include "daemon_testing/platform_root.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using platform_testing::stub_answer;
using strings = std::vector<std::string>;

const char k_builtin_label[] = "com.vskr_daemon.helper_agent";

const char k_fix[] = "2022-10-30 LIB-1292 fix user id detection";
const char k_wait_exit[] = "2022-11-25 LIB-1300 wait exit";
const char k_touch_first[] = "2021-08-17 LIB-1197 osx create agent file before installing launchd agent";
const char k_delete_in_process[] = "2022-11-25 LIB-1300 delete launchd file in process";
const char k_wait_child[] = "2020-02-04 LIB-1076 wait for child process in process immediate";

bool as_root() { return ::geteuid() == 0; }

// A platform root of the test's own: the login manager's records with a
// seat0 file, the job folders, and the agents' start file.
struct seat_host {
  seat_host() : hook(root.path(), ::getuid()) {
    for (const char* folder : {"run/systemd/seats", "run/systemd/sessions", "run/systemd/users",
                               "etc/quoronline/launchd/LaunchAgents"}) {
      std::vector<std::string> made;
      vexa::create_directory_tree(root.file(folder), root.path().size(), &made);
    }
    console(std::nullopt);
  }

  // seat0's active session: a graphical login of uid on seat0, or none.
  void console(std::optional<int> uid) {
    if (uid) {
      const std::string id = "c" + std::to_string(*uid);
      vexa_testing::write_file(root.file("run/systemd/sessions/" + id),
                               "UID=" + std::to_string(*uid) + "\nUSER=user" + std::to_string(*uid) +
                                   "\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:0\nLEADER=88\n");
      vexa_testing::place_file(seat0(), "ACTIVE=" + id + "\nACTIVE_UID=" + std::to_string(*uid) + "\n");
    } else {
      vexa_testing::place_file(seat0(), "\n");
    }
  }
  // A release of the system for the job manager's forms.
  void release(const std::string& version) {
    vexa_testing::write_file(root.file("etc/os-release"), "NAME=\"test\"\nVERSION_ID=\"" + version + "\"\n");
  }

  std::string seat0() const { return root.file("run/systemd/seats/seat0"); }
  std::string seats() const { return root.file("run/systemd/seats"); }
  std::string start_file() const { return root.file("agentstart"); }

  // Whether the start file was touched since the last look; it is taken
  // away, so that the next touch shows.
  bool take_touch() const {
    if (!vexa::file_exists(start_file())) return false;
    vexa::delete_file(start_file());
    return true;
  }

  vexa_testing::temp_folder root;
  daemon_testing::platform_root hook;
};

class fake_proxy final : public daemon_impl::proxy_service {
public:
  explicit fake_proxy(std::string key) : proxy_service(std::move(key)) {}
  bool send(const std::string&) override { return true; }
  vexa::refc_obj<daemon_impl::os_proc_ctrl> run_control(const vexa::refc_obj<daemon_impl::os_proc_cb>&,
                                                         const std::map<std::string, std::string>&,
                                                         const std::string&, const strings&) override {
    return {};
  }
};

// The agent table as a check sees it: the sessions that have an agent, and
// each lookup with the clock's time relative to base.
class fake_table final : public daemon_impl::agent_table {
public:
  explicit fake_table(int64_t base) : base_(base) {}

  void set_listener(daemon_impl::proxy_state*) override {}
  vexa::refc_obj<daemon_impl::proxy_service> register_proxy(const vexa::refc_obj<daemon_impl::proxy_service>&) override {
    return {};
  }
  void unregister_proxy(const vexa::refc_obj<daemon_impl::proxy_service>&) override {}
  void set_console(const vexa::refc_obj<daemon_impl::proxy_service>&, bool) override {}

  vexa::refc_obj<daemon_impl::proxy_service> find_proxy(const std::string& name) override {
    std::function<void()> during;
    bool present = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      lookups_.emplace_back(name, vexa::relative_time() - base_);
      present = agents_.count(name) != 0;
      during = std::exchange(during_next_lookup_, nullptr);
    }
    if (during) during();
    if (!present) return {};
    return vexa::refc_obj<daemon_impl::proxy_service>(new fake_proxy(name));
  }

  void set_agents(std::set<std::string> agents) {
    const std::lock_guard<std::mutex> hold(lock_);
    agents_ = std::move(agents);
  }
  // Runs once inside the next lookup, that is while a check runs.
  void during_next_lookup(std::function<void()> work) {
    const std::lock_guard<std::mutex> hold(lock_);
    during_next_lookup_ = std::move(work);
  }
  std::vector<std::pair<std::string, int64_t>> lookups() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return lookups_;
  }
  std::vector<int64_t> lookup_times() const {
    std::vector<int64_t> times;
    for (const auto& [name, at] : lookups()) times.push_back(at);
    return times;
  }

private:
  const int64_t base_;
  mutable std::mutex lock_;
  std::set<std::string> agents_;
  std::function<void()> during_next_lookup_;
  std::vector<std::pair<std::string, int64_t>> lookups_;
};

// Moves the clock to base + at_ms and returns once every task due by then
// has run on the control queue: a task of its own, due then and scheduled
// last, runs after them on that serial queue.
void settle(vexa_testing::manual_clock& clock, int64_t base, int64_t at_ms) {
  const int64_t target = base + at_ms;
  if (clock.now() < target) clock.advance(target - clock.now());
  const auto ran = std::make_shared<std::atomic<bool>>(false);
  vexa::schedule_task_executor(target, vexa::stt_absolute, daemon_impl::control_queue().as_executor(),
                               vexa::runnable_of([ran] { *ran = true; }));
  ASSERT_TRUE(vexa_testing::eventually([&] { return ran->load(); })) << "the control queue is stuck at " << at_ms;
}

// Steps through the clock and says at which of the probed times (ms after
// base) the start file was touched: each probe settles the control queue
// at that time and takes the touch it finds.
std::vector<int64_t> touches_at(vexa_testing::manual_clock& clock, int64_t base, const seat_host& host,
                                const std::vector<int64_t>& probes) {
  std::vector<int64_t> touched;
  for (const int64_t at : probes) {
    settle(clock, base, at);
    if (host.take_touch()) touched.push_back(at);
  }
  return touched;
}

// Each expected time, the millisecond before it, and a look well after the
// last, so that an early, a missing and an extra touch all show.
std::vector<int64_t> probes_around(const std::vector<int64_t>& expected) {
  std::vector<int64_t> probes;
  for (const int64_t at : expected) {
    if (at > 0) probes.push_back(at - 1);
    probes.push_back(at);
  }
  probes.push_back((expected.empty() ? 0 : expected.back()) + 10000);
  std::sort(probes.begin(), probes.end());
  probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
  return probes;
}

// Requests made one after the other at the same moment: only the first
// schedules, the others merge into its check.
TEST(session_manager, requests_while_one_is_pending_merge_into_it) {
  seat_host host;
  vexa_testing::manual_clock clock;
  const int64_t base = clock.now();
  fake_table table(base);
  const auto manager = daemon_impl::session_manager::make(host.start_file(), table);
  EXPECT_EQ(manager->start_file(), host.start_file());
  EXPECT_TRUE(host.take_touch()) << "a new manager touches the start file";

  manager->request_check(2000);
  manager->request_check(200);
  manager->request_check(100);

  // The early touch 300 ms before the check, then the check's own: nobody
  // has an agent.
  EXPECT_EQ(touches_at(clock, base, host, probes_around({1700, 2000})), (std::vector<int64_t>{1700, 2000}));
  // As root the check asked for the console user's agent (nobody is at the
  // console: uid 0); otherwise the console query failed and it asked
  // nothing. Either way one check.
  if (as_root()) {
    EXPECT_EQ(table.lookups(), (std::vector<std::pair<std::string, int64_t>>{{"0", 2000}}));
  } else {
    EXPECT_TRUE(table.lookups().empty());
  }
  EXPECT_EQ(manager->agent_present().status(), vexa::fut_pending);
}

// After a check, the next is due no earlier than 300 ms after it ended, and
// a check due a second or more ahead has its early touch.
TEST(session_manager, checks_keep_300_ms_apart) {
  struct Case {
    const char* name;
    int64_t second_at;     // when the second request is made, after the first check at 100
    int64_t second_delay;  // its delay
    std::vector<int64_t> touches;
  };
  const Case cases[] = {
      {"at once after the check, no delay: 300 ms after it", 100, 0, {100, 400}},
      {"50 ms later for 100 ms: still 300 ms after the check", 150, 100, {100, 400}},
      {"later than the spacing: its own delay", 250, 200, {100, 450}},
      {"1000 ms ahead: no early touch", 100, 1000, {100, 1100}},
      {"1001 ms ahead: the early touch 300 ms before", 100, 1001, {100, 801, 1101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seat_host host;
    vexa_testing::manual_clock clock;
    const int64_t base = clock.now();
    fake_table table(base);
    const auto manager = daemon_impl::session_manager::make(host.start_file(), table);
    ASSERT_TRUE(host.take_touch());

    manager->request_check(100);
    ASSERT_EQ(touches_at(clock, base, host, {99, 100}), (std::vector<int64_t>{100}));
    if (c.second_at > 100) settle(clock, base, c.second_at);
    manager->request_check(c.second_delay);

    std::vector<int64_t> rest(c.touches.begin() + 1, c.touches.end());
    std::vector<int64_t> probes = probes_around(rest);
    probes.erase(std::remove_if(probes.begin(), probes.end(), [&](int64_t at) { return at < clock.now() - base; }),
                 probes.end());
    EXPECT_EQ(touches_at(clock, base, host, probes), rest);
  }
}

// A request made while a check runs gives exactly one more check, 300 ms
// after that one; several such requests still give one.
TEST(session_manager, requests_during_a_check_give_one_more) {
  if (!as_root()) GTEST_SKIP() << "the console owner is told to root only, and only then is its agent looked up";
  for (const int during : {1, 3}) {
    SCOPED_TRACE(std::to_string(during) + " requests during the check");
    seat_host host;
    host.console(501);
    vexa_testing::manual_clock clock;
    const int64_t base = clock.now();
    fake_table table(base);
    const auto manager = daemon_impl::session_manager::make(host.start_file(), table);
    table.during_next_lookup([&] {
      // The first with a long delay: it merges all the same.
      manager->request_check(2000);
      for (int i = 1; i < during; ++i) manager->request_check(0);
    });

    manager->request_check(100);
    settle(clock, base, 100);
    settle(clock, base, 399);
    EXPECT_EQ(table.lookup_times(), (std::vector<int64_t>{100}));
    settle(clock, base, 400);
    settle(clock, base, 20000);
    EXPECT_EQ(table.lookup_times(), (std::vector<int64_t>{100, 400}));
  }
}

// What a check does with who is at the console and which agents there are.
TEST(session_manager, a_check_touches_unless_the_console_users_agent_is_there) {
  if (!as_root()) GTEST_SKIP() << "the console owner is told to root only";
  struct Case {
    const char* name;
    std::optional<int> console;
    std::set<std::string> agents;
    std::string looked_up;
    bool touched;
    bool present;
  };
  const Case cases[] = {
      {"nobody at the console, no agent", std::nullopt, {}, "0", true, false},
      {"nobody at the console, an agent of 501", std::nullopt, {"501"}, "0", true, false},
      {"501 at the console, no agent", 501, {}, "501", true, false},
      {"501 at the console, only 502's agent", 501, {"502"}, "501", true, false},
      {"501 at the console with its agent", 501, {"501", "502"}, "501", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seat_host host;
    host.console(c.console);
    vexa_testing::manual_clock clock;
    const int64_t base = clock.now();
    fake_table table(base);
    table.set_agents(c.agents);
    const auto manager = daemon_impl::session_manager::make(host.start_file(), table);
    ASSERT_TRUE(host.take_touch());

    manager->request_check(100);
    settle(clock, base, 100);

    EXPECT_EQ(table.lookups(), (std::vector<std::pair<std::string, int64_t>>{{c.looked_up, 100}}));
    EXPECT_EQ(host.take_touch(), c.touched);
    const vexa::fut<bool> present = manager->agent_present();
    ASSERT_EQ(present.status(), c.present ? vexa::fut_set : vexa::fut_pending);
    if (c.present) {
      EXPECT_TRUE(present.get());
      // The agent goes: the next check touches again, and the future, once
      // complete, stays so.
      table.set_agents({});
      manager->request_check(0);
      settle(clock, base, 400);
      EXPECT_TRUE(host.take_touch());
      EXPECT_EQ(manager->agent_present().status(), vexa::fut_set);
    }
  }
}

// A console that cannot be told is nobody at the console: the check
// touches the start file and looks up no agent.
TEST(session_manager, an_unknown_console_counts_as_nobody_there) {
  seat_host host;
  vexa_testing::manual_clock clock;
  const int64_t base = clock.now();
  fake_table table(base);
  const auto manager = daemon_impl::session_manager::make(host.start_file(), table);
  ASSERT_TRUE(host.take_touch());
  // As root the query gives up only after trying on the clock for 10 s
  // while the seat records are missing; otherwise it fails at once.
  vexa::delete_recursive(host.seats());

  manager->request_check(100);
  control_testing::advance_until_ended(clock, [&](std::chrono::milliseconds step) {
    return vexa_testing::eventually([&] { return vexa::file_exists(host.start_file()); }, step);
  });

  EXPECT_TRUE(host.take_touch());
  EXPECT_TRUE(table.lookups().empty());
  EXPECT_EQ(manager->agent_present().status(), vexa::fut_pending);
  // The records come back, so that a check the folder's removal asked for
  // ends before the manager goes.
  std::vector<std::string> made;
  vexa::create_directory_tree(host.seats(), host.root.path().size(), &made);
  host.console(std::nullopt);
  settle(clock, base, clock.now() - base + 10000);
}

// A change of seat0 (somebody logs in or out at the console) asks for a
// check in 200 ms.
TEST(session_manager, a_seat_change_asks_for_a_check_in_200_ms) {
  seat_host host;
  vexa_testing::manual_clock clock;
  const int64_t base = clock.now();
  fake_table table(base);
  const vexa_testing::log_catcher log({"agents: "});
  const auto manager = daemon_impl::session_manager::make(host.start_file(), table);
  ASSERT_TRUE(host.take_touch());

  host.console(501);
  // The clock stands still until the watch has seen the change, so the
  // request is due 200 ms after now.
  ASSERT_TRUE(vexa_testing::eventually([&] {
    const strings lines = log.snapshot();
    return std::find(lines.begin(), lines.end(), "agents: seat changed: " + host.seats()) != lines.end();
  }));
  EXPECT_EQ(touches_at(clock, base, host, {199, 200}), (std::vector<int64_t>{200}));
  if (as_root()) {
    ASSERT_FALSE(table.lookups().empty());
    EXPECT_EQ(table.lookups().front(), (std::pair<std::string, int64_t>{"501", 200}));
  }
}

// The session manager as the agent proxy and the listener use it: every
// request's delay, and a presence the test decides.
class recording_sessions final : public daemon_impl::session_manager {
public:
  explicit recording_sessions(std::string start_file) : start_file_(std::move(start_file)) {}

  void request_check(int64_t delay_ms) override {
    const std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(delay_ms);
  }
  const std::string& start_file() const override { return start_file_; }
  vexa::fut<bool> agent_present() const override { return present; }
  bool& logon_woken() override { return woken_; }

  std::vector<int64_t> requests() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  bool wait_for_requests(size_t count) const {
    return vexa_testing::eventually([&] { return requests().size() >= count; });
  }

  vexa::fut<bool> present;

private:
  const std::string start_file_;
  mutable std::mutex lock_;
  std::vector<int64_t> requests_;
  bool woken_ = false;
};

// An acceptor whose loop runs until it is stopped.
class fake_acceptor final : public daemon_impl::proxy_handler {
public:
  void handle() override {
    std::unique_lock<std::mutex> hold(lock_);
    ++loops_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return stopped_; });
  }
  void stop() override {
    const std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    ++stops_;
    changed_.notify_all();
  }
  int loops() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return loops_;
  }
  int stops() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return stops_;
  }
  bool wait_for_loops(int count) const {
    return vexa_testing::eventually([&] { return loops() >= count; });
  }

private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int loops_ = 0;
  int stops_ = 0;
  bool stopped_ = false;
};

// An agent proxy over a recording session manager and fake acceptors, each
// acceptor made with the listener it was given.
struct proxy_bench {
  explicit proxy_bench(const seat_host& host, std::string name = "vskr_daemon") : sessions(host.start_file()) {
    sessions.present.set(true);
    daemon_impl::agent_proxy_parts parts;
    parts.sessions = &sessions;
    parts.make_acceptor = [this](daemon_impl::proxy_state& listener) {
      const std::lock_guard<std::mutex> hold(lock);
      // An acceptor that goes removes the socket's file: the proxy must have
      // let go of an earlier one whose loop never ran (only the bench holds
      // it then) before the next opens the socket.
      for (const vexa::refc_obj<fake_acceptor>& earlier : acceptors) {
        if (earlier->refc_count() != 1) ++made_while_held;
      }
      listeners.push_back(&listener);
      acceptors.emplace_back(new fake_acceptor);
      return vexa::refc_obj<daemon_impl::proxy_handler>(acceptors.back());
    };
    parts.short_name = [this, name] {
      ++names_read;
      return name;
    };
    proxy = daemon_impl::make_agent_proxy(std::move(parts));
  }

  fake_acceptor& acceptor(size_t index) {
    const std::lock_guard<std::mutex> hold(lock);
    return *acceptors.at(index);
  }
  size_t acceptors_made() {
    const std::lock_guard<std::mutex> hold(lock);
    return acceptors.size();
  }

  recording_sessions sessions;
  std::mutex lock;
  std::vector<vexa::refc_obj<fake_acceptor>> acceptors;
  std::vector<daemon_impl::proxy_state*> listeners;
  std::atomic<int> names_read{0};
  int made_while_held = 0;
  std::unique_ptr<daemon_impl::os_sys_v2_agent_proxy> proxy;
};

// The flags under which the job manager's calls wait for launchctl and
// delete job files themselves, as the job tests run them.
struct job_flags {
  vexa_testing::flag_switch fix{k_fix, true};
  vexa_testing::flag_switch wait_exit{k_wait_exit, true};
  vexa_testing::flag_switch touch_first{k_touch_first, false};
  vexa_testing::flag_switch in_process{k_delete_in_process, true};
  vexa_testing::flag_switch wait_child{k_wait_child, true};
};

// launchctl and id as recorded stand-ins, with anna (501) logged in at the
// console on a release that loads jobs into each user's domain.
struct job_host : seat_host {
  job_host() : launchctl(root.path(), "launchctl"), id(root.path(), "id") {
    release("11.0");
    console(501);
    id.script({stub_answer::exit(0, "501\n")});
  }

  std::vector<strings> launchctl_calls(size_t count) const { return jobs_testing::recorded_args(launchctl, count); }

  platform_testing::recording_stub launchctl;
  platform_testing::recording_stub id;
  platform::system_program_override launchctl_program{"/bin/launchctl", launchctl.command()};
  platform::system_program_override id_program{"id", id.command()};
};

// Whether every line of expected appears in lines, in that order.
::testing::AssertionResult in_order(const strings& lines, const strings& expected) {
  auto from = lines.begin();
  for (const std::string& line : expected) {
    from = std::find(from, lines.end(), line);
    if (from == lines.end()) {
      return ::testing::AssertionFailure() << "missing in its place: " << line << "\nlines:\n"
                                           << ::testing::PrintToString(lines);
    }
    ++from;
  }
  return ::testing::AssertionSuccess();
}

// The agent table's listener logs each agent that comes and goes; a lost
// one has its session checked in 2 s; the console's session is the console
// owner's uid.
TEST(agent_proxy, the_listener_logs_agents_and_checks_after_a_loss) {
  seat_host host;
  proxy_bench bench(host);
  bench.proxy->init_accept();
  ASSERT_EQ(bench.listeners.size(), 1u);
  daemon_impl::proxy_state& listener = *bench.listeners.front();
  struct Case {
    const char* key;
    bool present;
    const char* line;
    std::vector<int64_t> requests;
  };
  const Case cases[] = {
      {"501", true, "agents: have 501", {}},
      {"502", true, "agents: have 502", {}},
      {"501", false, "agents: gone 501", {2000}},
      {"502", false, "agents: gone 502", {2000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const vexa_testing::log_catcher log({"agents: "});
    listener.agent_changed(c.key, c.present);
    EXPECT_EQ(log.snapshot(), strings{c.line});
    EXPECT_EQ(bench.sessions.requests(), c.requests);
  }

  struct console_case {
    const char* name;
    std::optional<int> console;
    std::string session;
  };
  const console_case consoles[] = {
      {"501 at the console", 501, "501"},
      {"nobody at the console", std::nullopt, "0"},
  };
  for (const console_case& c : consoles) {
    SCOPED_TRACE(c.name);
    host.console(c.console);
    if (as_root()) {
      EXPECT_EQ(listener.console_session(), c.session);
    } else {
      // The query's failure reaches the table, which then decides alone.
      EXPECT_EQ(vexa_testing::thrown_text([&] { listener.console_session(); }), "Error in 'get_console'");
    }
  }
}

// The job labels come from the short name once: a name of 1 to 99
// characters makes its own, any other keeps the built-in ones.
TEST(agent_proxy, the_labels_follow_the_short_name_once) {
  struct Case {
    const char* name;
    std::string short_name;
    std::string label;
  };
  const std::string name_99(99, 'q');
  const std::string name_100(100, 'q');
  const Case cases[] = {
      {"the installation's own name", "vskr_daemon", k_builtin_label},
      {"another name", "quorhelp", "com.quorhelp.helper_agent"},
      {"99 characters", name_99, "com." + name_99 + ".helper_agent"},
      {"100 characters keep the built-in label", name_100, k_builtin_label},
      {"an empty name keeps the built-in label", "", k_builtin_label},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seat_host host;
    const std::string job = osx::launchd::agent_job_file(c.label);
    vexa_testing::write_file(job, "a job file\n");
    const job_flags flags;
    vexa_testing::manual_clock clock;
    const vexa_testing::log_catcher log({"agents: ", "launchd: "});
    proxy_bench bench(host, c.short_name);

    bench.proxy->init_accept();
    bench.proxy->init_accept();
    const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(clock, log, [&] { bench.proxy->stop(); });

    EXPECT_EQ(outcome.thrown, "no exception");
    EXPECT_EQ(bench.names_read.load(), 1);
    EXPECT_TRUE(in_order(log.snapshot(), {"agents: removing helper " + c.label + " ... ", "launchd: del: " + job}));
    EXPECT_FALSE(vexa::file_exists(job));
    // Each init_accept made an acceptor; stop stops the one in place.
    ASSERT_EQ(bench.acceptors_made(), 2u);
    EXPECT_EQ(bench.made_while_held, 0);
    EXPECT_EQ(bench.acceptor(0).stops(), 0);
    EXPECT_EQ(bench.acceptor(1).stops(), 1);
  }
}

// A stop before any init_accept removes the agents' job and returns: there
// is no acceptor to stop.
TEST(agent_proxy, stop_without_init_accept_removes_the_job) {
  seat_host host;
  const std::string job = osx::launchd::agent_job_file(k_builtin_label);
  vexa_testing::write_file(job, "a job file\n");
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  proxy_bench bench(host);

  const jobs_testing::clocked_outcome outcome = jobs_testing::run_clocked(clock, log, [&] { bench.proxy->stop(); });

  EXPECT_EQ(outcome.thrown, "no exception");
  EXPECT_EQ(outcome.pauses, (std::vector<int64_t>{3000}));
  EXPECT_TRUE(in_order(log.snapshot(), {"agents: removing helper com.vskr_daemon.helper_agent ... ",
                                        "launchd: stopping " + job + "...", "launchd: del: " + job}));
  EXPECT_FALSE(vexa::file_exists(job));
  EXPECT_EQ(bench.acceptors_made(), 0u);
}

// start runs the accept loop on the pool and installs the agents' job: the
// old one removed from every session, the new one written and loaded with
// the installed launcher's "--service-agent", the start file touched, then
// a check in 100 ms. stop removes the job and ends the loop.
TEST(agent_proxy, start_installs_the_agents_and_stop_removes_them) {
  job_host host;
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  proxy_bench bench(host);
  const std::string job = osx::launchd::agent_job_file(k_builtin_label);
  const strings command = daemon_service::installation::get().command_line({"--service-agent"}, true);
  ASSERT_EQ(command.size(), 2u);

  bench.proxy->init_accept();
  bool started = false;
  const jobs_testing::clocked_outcome installing = jobs_testing::run_clocked(clock, log, [&] {
    started = bench.proxy->start();
    ASSERT_TRUE(bench.sessions.wait_for_requests(1));
  });

  EXPECT_EQ(installing.thrown, "no exception");
  EXPECT_TRUE(started);
  ASSERT_TRUE(bench.acceptor(0).wait_for_loops(1));
  EXPECT_EQ(bench.sessions.requests(), (std::vector<int64_t>{100}));
  // The old job's unload in anna's session and the 3 s for its agents to
  // end, then the new job's load.
  EXPECT_EQ(installing.pauses, (std::vector<int64_t>{100, 3000, 100}));
  EXPECT_EQ(host.launchctl_calls(2),
            (std::vector<strings>{{"bootout", "gui/501/" + std::string(k_builtin_label)}, {"bootstrap", "gui/501/", job}}));
  EXPECT_TRUE(in_order(log.snapshot(), {"agents: installing helper com.vskr_daemon.helper_agent ... ",
                                        "launchd: stopping " + job + "...", "launchd: del: " + job,
                                        "agents: args: " + vexa::join_tokens(",", command),
                                        "launchd: writing pinfo: " + job}));
  const std::string document = vexa_testing::read_file(job);
  EXPECT_NE(document.find("<string>" + command.front() + "</string>\n\t<string>--service-agent</string>"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("<string>" + host.start_file() + "</string>"), std::string::npos) << document;
  EXPECT_TRUE(vexa::file_exists(host.start_file()));

  const jobs_testing::clocked_outcome stopping = jobs_testing::run_clocked(clock, log, [&] { bench.proxy->stop(); });
  EXPECT_EQ(stopping.thrown, "no exception");
  EXPECT_EQ(bench.acceptor(0).stops(), 1);
  EXPECT_EQ(host.launchctl_calls(3).back(), (strings{"bootout", "gui/501/" + std::string(k_builtin_label)}));
  EXPECT_FALSE(vexa::file_exists(job));
  EXPECT_EQ(bench.acceptor(0).loops(), 1);
}

// A second start runs no second accept loop; a second init_accept ends the
// running loop before it makes the next acceptor, whose loop the next
// start runs.
TEST(agent_proxy, one_accept_loop_at_a_time) {
  seat_host host;
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  proxy_bench bench(host);

  const auto start_and_install = [&](size_t requests) {
    return jobs_testing::run_clocked(clock, log, [&] {
      bench.proxy->start();
      ASSERT_TRUE(bench.sessions.wait_for_requests(requests));
    });
  };
  bench.proxy->init_accept();
  start_and_install(1);
  start_and_install(2);
  ASSERT_TRUE(bench.acceptor(0).wait_for_loops(1));
  EXPECT_EQ(bench.acceptor(0).loops(), 1);
  EXPECT_EQ(bench.acceptor(0).stops(), 0);

  bench.proxy->init_accept();
  EXPECT_EQ(bench.acceptor(0).stops(), 1);
  start_and_install(3);
  ASSERT_TRUE(bench.acceptor(1).wait_for_loops(1));

  jobs_testing::run_clocked(clock, log, [&] { bench.proxy->stop(); });
  EXPECT_EQ(bench.acceptor(1).stops(), 1);
  EXPECT_EQ(bench.acceptor(0).stops(), 1);
}

// start returns true when no agent turns up within its 400 ms.
TEST(agent_proxy, start_does_not_wait_for_an_agent_beyond_400_ms) {
  seat_host host;
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  recording_sessions sessions(host.start_file());
  daemon_impl::agent_proxy_parts parts;
  parts.sessions = &sessions;
  const vexa::refc_obj<fake_acceptor> acceptor(new fake_acceptor);
  parts.make_acceptor = [&](daemon_impl::proxy_state&) { return vexa::refc_obj<daemon_impl::proxy_handler>(acceptor); };
  const auto proxy = daemon_impl::make_agent_proxy(std::move(parts));
  proxy->init_accept();

  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::thread starting([&] {
    result = proxy->start();
    returned = true;
  });
  control_testing::advance_until_ended(clock, [&](std::chrono::milliseconds step) {
    return vexa_testing::eventually([&] { return returned.load() && !sessions.requests().empty(); }, step);
  });
  starting.join();

  EXPECT_TRUE(result.load());
  EXPECT_EQ(sessions.requests(), (std::vector<int64_t>{100}));
  EXPECT_EQ(sessions.present.status(), vexa::fut_pending);
  jobs_testing::run_clocked(clock, log, [&] { proxy->stop(); });
  EXPECT_EQ(acceptor->stops(), 1);
}

// A failed installation is logged as such alone; the check still follows
// and stop no longer waits for it.
TEST(agent_proxy, a_failed_installation_still_asks_for_a_check) {
  seat_host host;
  // Before 10.10 the job manager asks who is at the console: root only, and
  // as root it gives up after 10 s on the clock without seat records.
  host.release("10.9");
  vexa::delete_recursive(host.seats());
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: "});
  proxy_bench bench(host);
  bench.proxy->init_accept();

  bench.proxy->start();
  control_testing::advance_until_ended(clock, [&](std::chrono::milliseconds step) {
    return vexa_testing::eventually([&] { return !bench.sessions.requests().empty(); }, step);
  });

  EXPECT_EQ(bench.sessions.requests(), (std::vector<int64_t>{100}));
  const strings lines = log.snapshot();
  EXPECT_TRUE(in_order(lines, {"agents: installing helper com.vskr_daemon.helper_agent ... ",
                               "agents: failed to install service"}));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("agents: args: ", 0) == 0; }),
            0);

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    bench.proxy->stop();
    stopped = true;
  });
  control_testing::advance_until_ended(clock, [&](std::chrono::milliseconds step) {
    return vexa_testing::eventually([&] { return stopped.load(); }, step);
  });
  stopping.join();
  EXPECT_EQ(bench.acceptor(0).stops(), 1);
}

// Moves the clock past each pause the job manager logs, in order, each
// once: made before the first pause, it knows which ones it has passed.
class pause_driver {
public:
  pause_driver(vexa_testing::manual_clock& clock, const vexa_testing::log_catcher& log) : clock_(clock), log_(log) {}

  // Passes the pauses logged until done() holds; false when neither a pause
  // nor done comes within the bound.
  bool drive(const std::function<bool()>& done) {
    for (;;) {
      std::vector<int64_t> pauses;
      const bool moved = vexa_testing::eventually([&] {
        if (done()) return true;
        pauses = jobs_testing::pauses_logged(log_);
        return pauses.size() > passed_;
      });
      if (!moved) return false;
      if (done()) return true;
      clock_.advance(pauses[passed_++]);
    }
  }

private:
  vexa_testing::manual_clock& clock_;
  const vexa_testing::log_catcher& log_;
  size_t passed_ = 0;
};

// stop waits for a running installation 5 s at most on the clock, then
// removes the job while the installation still hangs in launchctl.
TEST(agent_proxy, stop_during_a_slow_installation_waits_5_s_at_most) {
  job_host host;
  // The installation's first launchctl call stays until its 10 s limit.
  host.launchctl.script({stub_answer::stay_running(), stub_answer::exit(0)});
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const int64_t base = clock.now();
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  pause_driver pauses(clock, log);
  proxy_bench bench(host);
  const auto logged = [&](const std::string& line) { return daemon_testing::has_logged(log, line); };
  const auto args_logged = [&] {
    const strings lines = log.snapshot();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.rfind("agents: args: ", 0) == 0; });
  };

  bench.proxy->init_accept();
  ASSERT_TRUE(bench.proxy->start());
  ASSERT_TRUE(host.launchctl.wait_for_calls(1));

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    bench.proxy->stop();
    stopped = true;
  });
  ASSERT_TRUE(vexa_testing::eventually([&] { return logged("agents: removing helper " + std::string(k_builtin_label) + " ... "); }));
  // Past the 5 s, short of launchctl's limit: the installation still hangs.
  clock.advance(5000);
  ASSERT_TRUE(host.launchctl.wait_for_calls(2));
  EXPECT_EQ(host.launchctl_calls(2).back(), (strings{"bootout", "gui/501/" + std::string(k_builtin_label)}));
  ASSERT_TRUE(pauses.drive([&] { return stopped.load(); }));
  stopping.join();
  EXPECT_LT(clock.now() - base, 10000);
  EXPECT_FALSE(args_logged()) << "stop waited for the installation to end";
  EXPECT_EQ(bench.acceptor(0).stops(), 1);
  EXPECT_TRUE(bench.sessions.requests().empty());

  // launchctl's limit passes: the installation goes on to its end.
  clock.advance(10000);
  ASSERT_TRUE(pauses.drive([&] { return !bench.sessions.requests().empty(); }));
  EXPECT_TRUE(args_logged());
  EXPECT_EQ(bench.sessions.requests(), (std::vector<int64_t>{100}));
}

// stop during an installation that ends in time waits for its end, then
// removes what it installed.
TEST(agent_proxy, stop_waits_for_an_installation_that_ends_in_time) {
  job_host host;
  const job_flags flags;
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  pause_driver pauses(clock, log);
  proxy_bench bench(host);
  const std::string bootout = "gui/501/" + std::string(k_builtin_label);
  const std::string job = osx::launchd::agent_job_file(k_builtin_label);

  bench.proxy->init_accept();
  ASSERT_TRUE(bench.proxy->start());
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    bench.proxy->stop();
    stopped = true;
  });
  ASSERT_TRUE(pauses.drive([&] { return !bench.sessions.requests().empty(); }));
  // The installation has ended; stop notices it at its next look.
  control_testing::advance_until_ended(clock, [&](std::chrono::milliseconds step) {
    return vexa_testing::eventually([&] { return stopped.load() || host.launchctl.calls().size() >= 3; }, step);
  });
  ASSERT_TRUE(pauses.drive([&] { return stopped.load(); }));
  stopping.join();

  EXPECT_EQ(host.launchctl_calls(3),
            (std::vector<strings>{{"bootout", bootout}, {"bootstrap", "gui/501/", job}, {"bootout", bootout}}));
  EXPECT_FALSE(vexa::file_exists(job));
  EXPECT_EQ(bench.acceptor(0).stops(), 1);
}

// Whether a client reaches a listener on the socket file at path.
bool connectable(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  path.copy(address.sun_path, path.size());
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// With the service's own acceptor: each init_accept leaves a socket that
// clients reach, also after a running accept loop was replaced, and stop
// takes the socket away.
TEST(agent_proxy, the_service_ends_socket_survives_a_second_init_accept) {
  seat_host host;
  const job_flags flags;
  std::vector<std::string> made;
  vexa::create_directory_tree(daemon_service::installation::get().socket_folder(), host.root.path().size(), &made);
  const std::string socket_file =
      daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  vexa_testing::manual_clock clock;
  const vexa_testing::log_catcher log({"agents: ", "launchd: "});
  recording_sessions sessions(host.start_file());
  sessions.present.set(true);
  daemon_impl::agent_proxy_parts parts;
  parts.sessions = &sessions;
  const auto proxy = daemon_impl::make_agent_proxy(std::move(parts));
  // The process-wide table keeps the listener; it goes with the proxy.
  struct forget_listener {
    ~forget_listener() { daemon_impl::agent_table::get().set_listener(nullptr); }
  } forget;

  const auto start_and_install = [&](size_t requests) {
    jobs_testing::run_clocked(clock, log, [&] {
      proxy->start();
      ASSERT_TRUE(sessions.wait_for_requests(requests));
    });
  };
  proxy->init_accept();
  proxy->init_accept();
  EXPECT_TRUE(connectable(socket_file)) << "after the second init_accept";
  start_and_install(1);
  EXPECT_TRUE(vexa::file_exists(socket_file));
  proxy->init_accept();
  EXPECT_TRUE(connectable(socket_file)) << "after the running loop was replaced";
  // A loop that never ran is not waited for: stop ends a running one.
  start_and_install(2);

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    proxy->stop();
    stopped = true;
  });
  control_testing::advance_until_ended(clock, [&](std::chrono::milliseconds step) {
    return vexa_testing::eventually([&] { return stopped.load(); }, step);
  });
  stopping.join();
  EXPECT_FALSE(vexa::file_exists(socket_file));
}

// check asks the session manager for a check in 2 s.
TEST(agent_proxy, check_asks_for_a_check_in_2_s) {
  seat_host host;
  proxy_bench bench(host);
  bench.proxy->check();
  bench.proxy->check();
  EXPECT_EQ(bench.sessions.requests(), (std::vector<int64_t>{2000, 2000}));
}

}  // namespace
