#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "asession.h"
#include "base/system/process.h"
#include "base/system/process_control.h"
#include "daemon/exit_watch.h"
#include "daemon/installation.h"
#include "first_generation.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_impl::agents_v1::asession;
using strings = std::vector<std::string>;

constexpr char k_watch_on_10_9[] = "2021-11-15 QUOREVRION-1688 change launchd on osx 10.9";

// Registries of the test's own under a root of its own, seat0 in front
// for 501, time on the manual clock.
class Registry : public ::testing::Test {
protected:
  void SetUp() override {
    if (!agents_testing::running_as_root()) GTEST_SKIP() << "the console owner is asked as root, agents made as root";
    vexa::disable_sigpipe();
    seat_.give_console_to(501);
  }

  void release(const std::string& version) {
    fs::create_directories(folder_.file("etc"));
    vexa_testing::write_file(folder_.file("etc/os-release"), "ID=test\nVERSION_ID=\"" + version + "\"\n");
  }
  int kick_pending(const vexa::refc_obj<asession::singleton>& registry) {
    return loop_.on_service([&] { return registry->kick_pending; });
  }
  // Gives the console to owner until changed() holds. A watch is set up on
  // its watcher's thread after the registry is made, so a change at once
  // may come before it; the records are written again until it is seen.
  template <class Changed>
  bool change_console(uid_t owner, Changed changed) {
    return vexa_testing::eventually(
        [&] {
          seat_.give_console_to(owner);
          return changed();
        },
        agents_testing::k_bound, std::chrono::milliseconds(20));
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  agents_testing::seat seat_{folder_.path()};
  vexa_testing::manual_clock clock_;
  agents_testing::touch_counter touches_;
  agents_testing::service_loop loop_;
};

TEST_F(Registry, StartFileIsTouchedEvery300msUntilTheConsoleUsersAgentReports) {
  const vexa::refc_obj<asession::singleton> registry = asession::singleton::make();
  EXPECT_EQ(registry->start_file, daemon_service::installation::get().agent_start_file());
  EXPECT_EQ(touches_.take(), 1) << "touched when made";
  EXPECT_EQ(kick_pending(registry), 0);

  loop_.on_service([&] { registry->console_changed(); });
  EXPECT_EQ(touches_.take(), 1) << "the loop's first pass touches at once";
  // A second change while the loop runs starts no second loop.
  loop_.on_service([&] { registry->console_changed(); });
  EXPECT_EQ(touches_.take(), 0);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    clock_.advance(299);
    loop_.settle();
    EXPECT_EQ(touches_.take(), 0);
    clock_.advance(1);
    loop_.settle();
    EXPECT_EQ(touches_.take(), 1);
  }
  EXPECT_EQ(kick_pending(registry), 1);

  // Launchd has started 501's agent, which reports the console.
  daemon_impl::agents_v1::acceptor listener(registry);
  agents_testing::agent anna(listener.path(), 501);
  anna.send(agents_testing::console_message(true));
  ASSERT_TRUE(vexa_testing::eventually(
      [&] { return loop_.on_service([&] { return registry->console_users.count(501) != 0; }); }));
  clock_.advance(300);
  loop_.settle();
  EXPECT_EQ(touches_.take(), 0);
  EXPECT_EQ(kick_pending(registry), 0);
  clock_.advance(3000);
  loop_.settle();
  EXPECT_EQ(touches_.take(), 0);

  // The console goes to 502, who has no agent yet: the seat's watch starts
  // the loop again, however many changes the records' rewrite makes.
  int seen = 0;
  ASSERT_TRUE(change_console(502, [&] { return (seen += touches_.take()) > 0; }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(kick_pending(registry), 1);
  clock_.advance(300);
  loop_.settle();
  EXPECT_EQ(touches_.take(), 1);
}

TEST_F(Registry, WatchesAndTouchesOnlyWhereAgentsStartByAWatchedFile) {
  struct Case {
    const char* name;
    const char* release;
    bool flag;
    bool watched;
  };
  const Case cases[] = {
      {"10.9", "10.9", false, false},
      {"10.9 with its flag", "10.9", true, true},
      {"10.10", "10.10", false, true},
      {"10.8 with the flag", "10.8", true, false},
  };
  uid_t next_owner = 502;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_watch_on_10_9, c.flag);
    release(c.release);
    const vexa::refc_obj<asession::singleton> registry = asession::singleton::make();
    EXPECT_EQ(registry->start_file, c.watched ? daemon_service::installation::get().agent_start_file() : "");
    EXPECT_EQ(touches_.take(), c.watched ? 1 : 0);
    // A registry that watches stands beside it: once it has seen the
    // console change, so would the one under test.
    release("12");
    const vexa::refc_obj<asession::singleton> beside = asession::singleton::make();
    EXPECT_EQ(touches_.take(), 1);
    ASSERT_TRUE(change_console(next_owner++, [&] {
      return kick_pending(beside) == 1 && (!c.watched || kick_pending(registry) == 1);
    }));
    EXPECT_EQ(kick_pending(registry), c.watched ? 1 : 0);
    touches_.take();
  }
}

TEST_F(Registry, SweepKillsOnlyTheProcessesOfUsersOffTheConsole) {
  const vexa::refc_obj<asession::singleton> registry = asession::singleton::make();
  vexa::process anna("sleep", {"600"});
  vexa::process bert_1("sleep", {"600"});
  vexa::process bert_2("sleep", {"600"});
  // Taken now: a reaped child's handle forgets its number.
  const int pid_1 = bert_1.pid();
  const int pid_2 = bert_2.pid();
  loop_.on_service([&] { registry->console_users = {501}; });
  const vexa_testing::log_catcher log({"daemon: clearing"});
  auto watch = [&](const vexa::process& child, uint32_t uid) {
    loop_.on_service([&] { registry->watch_pid(daemon_impl::watch_exit(child.pid()), child.pid(), uid); });
  };

  watch(anna, 501);
  EXPECT_EQ(log.snapshot(), strings{});
  watch(bert_1, 502);
  int64_t status = 0;
  ASSERT_TRUE(bert_1.wait(60, &status));
  EXPECT_EQ(status, -9);
  EXPECT_EQ(log.snapshot(), (strings{"daemon: clearing console fus: 502", "daemon: clearing pid fus: " + std::to_string(pid_1)}));

  // The first is still watched until its end is known: the next sweep
  // goes through its descriptor again, and hits nobody.
  watch(bert_2, 502);
  ASSERT_TRUE(bert_2.wait(60, &status));
  EXPECT_EQ(status, -9);
  strings pids{"daemon: clearing pid fus: " + std::to_string(pid_1), "daemon: clearing pid fus: " + std::to_string(pid_2)};
  if (pid_2 < pid_1) std::swap(pids[0], pids[1]);
  const strings lines = log.snapshot();
  EXPECT_EQ(lines, (strings{lines.at(0), lines.at(1), "daemon: clearing console fus: 502", pids[0], pids[1]}));
  EXPECT_FALSE(anna.done());

  loop_.on_service([&] {
    registry->unwatch_pid(pid_1, 502);
    registry->unwatch_pid(pid_2, 502);
  });
  EXPECT_EQ(loop_.on_service([&] { return registry->watched.at(502).size(); }), 0u);
  // 501 leaves the console: the next sweep ends 501's process as well.
  loop_.on_service([&] {
    registry->console_users.clear();
    registry->sweep();
  });
  ASSERT_TRUE(anna.wait(60, &status));
  EXPECT_EQ(status, -9);
}

}  // namespace
