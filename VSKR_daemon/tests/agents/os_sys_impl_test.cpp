#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "asession.h"
#include "base/system/process.h"
#include "base/system/process_control.h"
#include "daemon/commands.h"
#include "first_generation.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using agents_testing::agent;
using daemon_impl::agents_v1::asession;
using parameters = std::map<std::string, std::string>;
using strings = std::vector<std::string>;

constexpr char k_wake_logon[] = "2021-11-17 LIB-1200 update osx wake logon user";

// The process control over a registry of the test's own, with the agents
// of 501 and 502 connected; seat0 in front for 501.
class ProcessControl : public agents_testing::service_fixture {
protected:
  void SetUp() override {
    service_fixture::SetUp();
    if (IsSkipped()) return;
    agents_[501] = connect(501);
    agents_[502] = connect(502);
  }

  vexa::fut<int> start(const std::string& id, const parameters& given) {
    return loop_.on_service([&] { return control_->start(id, given, "/usr/bin/id", {"-u", "%USER%"}); });
  }
  vexa::fut<int> running(int pid, const std::string& uid, const parameters& given) {
    daemon_client::ifc_caller_info caller;
    caller.pid = static_cast<uint64_t>(pid);
    caller.session = uid;
    return loop_.on_service([&] { return control_->running(caller, given); });
  }
  bool watched(int pid, uint32_t uid) {
    return loop_.on_service([&] {
      const auto user = registry_->watched.find(uid);
      return user != registry_->watched.end() && user->second.count(pid) != 0;
    });
  }

  std::map<uid_t, std::unique_ptr<agent>> agents_;
};

TEST_F(ProcessControl, RunGoesToTheChosenSessionsAgent) {
  struct Case {
    const char* name;
    parameters given;
    std::set<uint32_t> console_users;
    uid_t chosen;
    bool has_agent;
    bool session_switch;
  };
  const Case cases[] = {
      {"501 named, while only 502 owns the console", {{"session", "501"}}, {502}, 501, true, false},
      {"no session: the console user", {}, {502}, 502, true, false},
      {"empty session: the smallest console user with an agent", {{"session", ""}}, {500, 502, 501}, 501, true, false},
      {"the console named", {{"session", "console"}, {"session_switch", "1"}}, {502}, 502, true, true},
      {"a session switch left empty", {{"session", "502"}, {"session_switch", ""}}, {}, 502, true, false},
      {"abc is uid 0, which has no agent", {{"session", "abc"}}, {501}, 0, false, false},
      {"no console user with an agent", {}, {500}, 0, false, false},
      {"a session without an agent", {{"session", "503"}}, {501}, 503, false, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_.on_service([&] { registry_->console_users = c.console_users; });
    const vexa_testing::log_catcher log({"run: "});
    const std::string key = "run" + std::to_string(++id);
    const vexa::fut<int> run = start(key, c.given);
    EXPECT_EQ(log.snapshot(),
              strings{"run: starting \"/usr/bin/id\" in session " + std::to_string(c.chosen)});
    // The request was written before start returned: the others have
    // nothing to read now, and never will.
    for (const auto& [uid, connection] : agents_) {
      if (c.has_agent && uid == c.chosen) continue;
      EXPECT_FALSE(connection->pending_input()) << uid;
    }
    if (!c.has_agent) {
      EXPECT_EQ(failure(run), "no agent running");
      continue;
    }
    const agents_testing::run_request request = agents_.at(c.chosen)->receive_run();
    EXPECT_EQ(request.key, key);
    EXPECT_EQ(request.executable, "/usr/bin/id");
    EXPECT_EQ(request.arguments, (strings{"-u", "%USER%"}));
    EXPECT_EQ(request.session_switch, c.session_switch);
    EXPECT_EQ(run.status(), vexa::fut_pending);
    agents_.at(c.chosen)->send(agents_testing::exit_message(key, 40 + id));
    ASSERT_TRUE(ended(run));
    EXPECT_EQ(run.get(), 40 + id);
  }
}

TEST_F(ProcessControl, SecondStartOfOneIdFailsTheFirst) {
  const vexa::fut<int> first = start("inst", {{"session", "501"}});
  const vexa::fut<int> second = start("inst", {{"session", "501"}});
  EXPECT_EQ(failure(first), "clear old agent");
  EXPECT_EQ(agents_.at(501)->receive_run().key, "inst");
  EXPECT_EQ(agents_.at(501)->receive_run().key, "inst");
  EXPECT_EQ(second.status(), vexa::fut_pending);
  agents_.at(501)->send(agents_testing::exit_message("inst", 3));
  ASSERT_TRUE(ended(second));
  EXPECT_EQ(second.get(), 3);
}

TEST_F(ProcessControl, AgentThatReadsNoMoreFailsTheRun) {
  agents_.at(501)->stop_reading();
  const vexa_testing::log_catcher log({"dead: "});
  const vexa::fut<int> run = start("dead", {{"session", "501"}});
  EXPECT_EQ(failure(run), "agent socket dead");
  // No run was entered for it.
  agents_.at(501)->send(agents_testing::exit_message("dead", 0));
  agents_.at(501)->send(agents_testing::text_field("dead"));
  ASSERT_TRUE(vexa_testing::eventually([&] { return log.snapshot().size() == 2; }));
  EXPECT_EQ(log.snapshot(), (strings{"dead: unknown", "dead: unknown"}));
}

// With its flag on, the first run that finds no agent wakes the login
// session once in the service's life: the wake touches the start file.
TEST_F(ProcessControl, NoAgentWakesTheLoginOnlyOnceAndOnlyWithItsFlag) {
  struct Case {
    const char* name;
    bool flag;
    int first_touches;
  };
  const Case cases[] = {{"flag on", true, 1}, {"flag off", false, 0}};
  agents_testing::touch_counter touches;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_wake_logon, c.flag);
    // A registry without agents; the console has a login, so the wake is
    // the touch alone.
    const vexa::refc_obj<asession::singleton> empty = asession::singleton::make();
    daemon_impl::agents_v1::os_sys_impl control(empty);
    touches.take();
    const vexa_testing::log_catcher log({"launchd: "});
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const vexa::fut<int> run = loop_.on_service([&] { return control.start("w", {}, "/usr/bin/id", {}); });
      EXPECT_EQ(failure(run), "no agent running");
      EXPECT_EQ(touches.take(), round == 0 ? c.first_touches : 0);
    }
    EXPECT_EQ(loop_.on_service([&] { return empty->wake_done; }), c.flag);
    EXPECT_EQ(log.snapshot(), strings{});
  }
}

TEST_F(ProcessControl, RunningBindsTheCallerToTheConsoleWhenAsked) {
  struct Case {
    const char* name;
    const char* uid;
    parameters given;
    bool killed_at_once;
    bool watched;
    // The sweep's lines besides the kill: every user off the console who
    // had a watched process is named, also once none is left.
    strings swept;
  };
  const Case cases[] = {
      {"bound, its user off the console", "502", {{"session_switch", "1"}}, true, true,
       {"daemon: clearing console fus: 502"}},
      {"bound, its user at the console", "501", {{"session_switch", "1"}}, false, true,
       {"daemon: clearing console fus: 502"}},
      {"not bound", "502", {{"session_switch", ""}}, false, false, {}},
      {"not bound, nothing said", "502", {}, false, false, {}},
  };
  loop_.on_service([&] { registry_->console_users = {501}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::process child("sleep", {"600"});
    const int pid = child.pid();
    const vexa_testing::log_catcher log({"run: ", "daemon: clearing"});
    const vexa::fut<int> ended_run = running(pid, c.uid, c.given);
    strings lines{"run: monitoring pid: " + std::to_string(pid) + ", uid: " + c.uid};
    lines.insert(lines.end(), c.swept.begin(), c.swept.end());
    if (c.killed_at_once) lines.push_back("daemon: clearing pid fus: " + std::to_string(pid));
    EXPECT_EQ(log.snapshot(), lines);
    if (c.killed_at_once) {
      EXPECT_TRUE(ended(ended_run));
    } else {
      EXPECT_EQ(ended_run.status(), vexa::fut_pending);
      EXPECT_EQ(watched(pid, daemon_impl::agents_v1::uid_of(c.uid)), c.watched);
      child.kill(-9);
      EXPECT_TRUE(ended(ended_run));
    }
    int64_t status = 0;
    ASSERT_TRUE(child.wait(60, &status));
    EXPECT_EQ(status, -9);
    EXPECT_EQ(ended_run.get(), 0);
    // Its end known, it leaves the watched processes.
    EXPECT_TRUE(vexa_testing::eventually([&] { return !watched(pid, daemon_impl::agents_v1::uid_of(c.uid)); }));
  }
}

TEST_F(ProcessControl, RunningWithoutAProcessToWatchFails) {
  // A child that has ended and been reaped leaves a number nobody holds.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    const char* name;
    int pid;
    std::string failure;
  };
  const Case cases[] = {
      {"no process", 0, ":Error in 'running'"},
      {"a process that has ended", gone, ":Error from 'pidfd_open' (called in 'init'): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<int> run = running(c.pid, "502", {{"session_switch", "1"}});
    EXPECT_EQ(failure(run).substr(0, c.failure.size()), c.failure);
    EXPECT_FALSE(watched(c.pid, 502));
  }
}

}  // namespace
