#include "daemon/agent_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "daemon/console_monitor.h"
#include "daemon_testing/noting_listener.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;
using daemon_impl::agent_table;
using connection_ref = vexa::refc_obj<daemon_impl::proxy_service>;

// A connection that starts nothing; the table only keeps and compares it.
class idle_connection final : public daemon_impl::proxy_service {
public:
  explicit idle_connection(const std::string& key) : proxy_service(key) {}
  vexa::refc_obj<daemon_impl::os_proc_ctrl> run_control(const vexa::refc_obj<daemon_impl::os_proc_cb>&,
                                                        const std::map<std::string, std::string>&, const std::string&,
                                                        const std::vector<std::string>&) override {
    return {};
  }
  bool send(const std::string&) override { return true; }
};

connection_ref agent(const std::string& key) { return connection_ref(new idle_connection(key)); }

// Notes each switch with the manual clock's time at the call.
class switch_recorder final : public daemon_impl::os_sys_console {
public:
  explicit switch_recorder(vexa_testing::manual_clock* clock = nullptr) : clock_(clock) {}

  vexa::fut<std::string> current(std::string& owner) override {
    owner.clear();
    return {};
  }
  bool is_current(const std::string&) override { return false; }
  void switch_to(const std::string& key) override {
    const std::lock_guard<std::mutex> hold(lock_);
    switches_.push_back(key);
    times_.push_back(clock_ ? clock_->now() : 0);
  }
  void monitor(const std::map<std::string, std::string>&, const vexa::refc_obj<daemon_impl::os_proc_ctrl>&,
               vexa::refc_obj<daemon_impl::os_proc_cb>&) override {}

  strings switches() {
    const std::lock_guard<std::mutex> hold(lock_);
    return switches_;
  }
  std::vector<int64_t> times() {
    const std::lock_guard<std::mutex> hold(lock_);
    return times_;
  }
  bool wait_for(size_t count) {
    return vexa_testing::eventually([&] { return switches().size() >= count; });
  }

private:
  vexa_testing::manual_clock* clock_;
  std::mutex lock_;
  strings switches_;
  std::vector<int64_t> times_;
};

// Notes agents arriving and leaving; names the console session it is set to.
using daemon_testing::noting_listener;

// The seat's console owner comes from the login manager's records under a
// platform root of the test's own; reading them needs root.
class AgentTable : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the console owner is read as root only";
    for (const char* folder : {"/run", "/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"})
      ::mkdir((temp_.path() + folder).c_str(), 0755);
  }

  void seat_owner(unsigned uid) {
    vexa_testing::write_file(temp_.path() + "/run/systemd/seats/seat0", "ACTIVE=c" + std::to_string(uid) + "\n");
    vexa_testing::write_file(temp_.path() + "/run/systemd/sessions/c" + std::to_string(uid),
                             "UID=" + std::to_string(uid) + "\nUSER=u" + std::to_string(uid) + "\nSEAT=seat0\n");
  }

  // Moves the clock to at and returns once the scheduler has handed over
  // what is due by then.
  static void reach(vexa_testing::manual_clock& clock, int64_t at) {
    clock.advance(at - clock.now());
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    vexa::schedule_task(at, vexa::stt_absolute, true, vexa::runnable_of([reached] { reached->set_value(); }));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), static_cast<unsigned>(::getuid())};
};

// What holds alike in both variants: registration, replacement, a stale
// departure, absent sessions and refused console claims.
TEST_F(AgentTable, BothVariantsKeepOneAgentPerSessionAndRefuseClaimsOfOthers) {
  for (bool deciding : {false, true}) {
    SCOPED_TRACE(deciding ? "deciding" : "plain");
    vexa_testing::manual_clock clock;
    switch_recorder monitor;
    noting_listener listener;
    std::unique_ptr<agent_table> table = agent_table::make(deciding, monitor);
    table->set_listener(&listener);

    EXPECT_FALSE(table->find_proxy("501"));
    EXPECT_FALSE(table->find_proxy("console"));

    const connection_ref first = agent("502");
    EXPECT_FALSE(table->register_proxy(first));
    // A newer connection of 502 replaces the first and is the one named.
    clock.advance(10);
    const connection_ref second = agent("502");
    EXPECT_EQ(table->register_proxy(second).raw(), first.raw());
    EXPECT_EQ(table->find_proxy("502").raw(), second.raw());
    // The first one's end leaves the newer in place, unannounced.
    table->unregister_proxy(first);
    EXPECT_EQ(table->find_proxy("502").raw(), second.raw());

    clock.advance(10);
    const connection_ref of_501 = agent("501");
    EXPECT_FALSE(table->register_proxy(of_501));
    EXPECT_EQ(table->find_proxy("501").raw(), of_501.raw());
    EXPECT_FALSE(table->find_proxy("503"));
    EXPECT_EQ(listener.changes(), (strings{"502 +", "501 +"}));

    // 501 sits at the seat: 502's claim changes nothing.
    seat_owner(501);
    const connection_ref console_before = table->find_proxy("console");
    vexa_testing::log_catcher log({"daemon: ", "502 client: "});
    table->set_console(second, true);
    const std::string refusal = deciding ? "502 client: console claim refused: 502" : "daemon: console claim refused: 502";
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), refusal), log.lines.end()) << testing::PrintToString(log.lines);
    EXPECT_EQ(table->find_proxy("console").raw(), console_before.raw());
    EXPECT_NE(table->find_proxy("console").raw(), second.raw());
    EXPECT_FALSE(second->console);
    if (!deciding) {
      EXPECT_EQ(monitor.switches(), strings{});
    }

    // The owner's own claim is taken.
    table->set_console(of_501, true);
    EXPECT_TRUE(monitor.wait_for(1));
    EXPECT_EQ(monitor.switches(), strings{"501"});
    EXPECT_EQ(table->find_proxy("").raw(), of_501.raw());

    // The console session's agent leaves: announced, and no longer found.
    table->unregister_proxy(of_501);
    EXPECT_FALSE(table->find_proxy("501"));
    EXPECT_NE(table->find_proxy("console").raw(), of_501.raw());
    EXPECT_EQ(listener.changes(), (strings{"502 +", "501 +", "501 -"}));
  }
}

// The plain table tells the monitor at every true report but names the
// first console session in key order.
TEST_F(AgentTable, PlainTableNamesTheFirstConsoleSessionInKeyOrder) {
  switch_recorder monitor;
  std::unique_ptr<agent_table> table = agent_table::make(false, monitor);
  const connection_ref of_501 = agent("501");
  const connection_ref of_502 = agent("502");
  table->register_proxy(of_501);
  table->register_proxy(of_502);

  vexa_testing::log_catcher log({"daemon: console"});
  seat_owner(501);
  table->set_console(of_501, true);
  seat_owner(502);
  table->set_console(of_502, true);
  EXPECT_EQ(monitor.switches(), (strings{"501", "502"}));
  EXPECT_EQ(table->find_proxy("console").raw(), of_501.raw());
  EXPECT_EQ(table->find_proxy("").raw(), of_501.raw());

  // 501 gives it up: 502 is the console's now; nothing more is switched.
  table->set_console(of_501, false);
  EXPECT_EQ(table->find_proxy("console").raw(), of_502.raw());
  EXPECT_EQ(monitor.switches(), (strings{"501", "502"}));
  EXPECT_EQ(log.lines, (strings{"daemon: console:501 enabled: 1", "daemon: console:502 enabled: 1",
                                "daemon: console:501 enabled: 0"}));

  // A console session whose agent has left is skipped; then none is left.
  table->unregister_proxy(of_502);
  EXPECT_FALSE(table->find_proxy("console"));
}

// True reports decide at once, and the latest one wins.
TEST_F(AgentTable, DecidingTableTakesTheLatestTrueReport) {
  vexa_testing::manual_clock clock;
  switch_recorder monitor(&clock);
  std::unique_ptr<agent_table> table = agent_table::make(true, monitor);
  const connection_ref of_501 = agent("501");
  const connection_ref of_502 = agent("502");
  table->register_proxy(of_501);
  table->register_proxy(of_502);

  seat_owner(502);
  table->set_console(of_502, true);
  ASSERT_TRUE(monitor.wait_for(1));
  clock.advance(10);
  seat_owner(501);
  table->set_console(of_501, true);
  ASSERT_TRUE(monitor.wait_for(2));
  EXPECT_EQ(table->find_proxy("console").raw(), of_501.raw());
  // Both at once, before any quiet period passed.
  EXPECT_EQ(monitor.times(), (std::vector<int64_t>{clock.now() - 10, clock.now()}));

  // The registrations' own decisions, due now, find 501 already told.
  reach(clock, clock.now() + 1500);
  EXPECT_EQ(table->find_proxy("").raw(), of_501.raw());
  EXPECT_EQ(monitor.switches(), (strings{"502", "501"}));
}

// Without reports: one agent is the choice; between two the listener
// decides, and when it names nobody present the latest arrival is taken.
TEST_F(AgentTable, DecidingTableAsksTheListenerBetweenSilentAgents) {
  struct Case {
    const char* name;
    std::string listener_says;
    const char* chosen;
  };
  const Case cases[] = {
      {"listener names 501", "501", "501"},
      {"listener names a session without agent", "503", "502"},
      {"listener names none", "", "502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    switch_recorder monitor(&clock);
    noting_listener listener;
    listener.set_console(c.listener_says);
    std::unique_ptr<agent_table> table = agent_table::make(true, monitor);
    table->set_listener(&listener);

    const connection_ref of_501 = agent("501");
    table->register_proxy(of_501);
    // Alone, it is the choice, and nobody is asked.
    EXPECT_EQ(table->find_proxy("console").raw(), of_501.raw());
    EXPECT_EQ(listener.asked(), 0);

    clock.advance(10);
    table->register_proxy(agent("502"));
    EXPECT_EQ(table->find_proxy("console")->session_key(), c.chosen);
    EXPECT_GT(listener.asked(), 0);
    reach(clock, clock.now() + 1500);
    ASSERT_TRUE(monitor.wait_for(1));
    EXPECT_EQ(monitor.switches(), strings{c.chosen});
  }
}

// Each arrival, departure or withdrawn report moves the decision to 1.5 s
// after it.
TEST_F(AgentTable, DecidingTableWaitsForAQuietPeriod) {
  vexa_testing::manual_clock clock;
  switch_recorder monitor(&clock);
  noting_listener listener;
  std::unique_ptr<agent_table> table = agent_table::make(true, monitor);
  table->set_listener(&listener);
  const int64_t start = clock.now();

  const connection_ref of_501 = agent("501");
  table->register_proxy(of_501);
  reach(clock, start + 1000);
  const connection_ref of_502 = agent("502");
  table->register_proxy(of_502);
  reach(clock, start + 2000);
  table->set_console(of_502, false);
  // Due 1.5 s after the last of them, not after the first.
  reach(clock, start + 3499);
  reach(clock, start + 3500);
  ASSERT_TRUE(monitor.wait_for(1));
  EXPECT_EQ(monitor.times(), std::vector<int64_t>{start + 3500});
  // No listener word: the latest arrival.
  EXPECT_EQ(monitor.switches(), strings{"502"});

  // 502 leaves: 1.5 s later 501 is told.
  table->unregister_proxy(of_502);
  reach(clock, start + 4999);
  reach(clock, start + 5000);
  ASSERT_TRUE(monitor.wait_for(2));
  EXPECT_EQ(monitor.times(), (std::vector<int64_t>{start + 3500, start + 5000}));
  EXPECT_EQ(monitor.switches(), (strings{"502", "501"}));
}

}  // namespace
