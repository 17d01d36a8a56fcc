#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "asession.h"
#include "base/system/process.h"
#include "base/system/process_control.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon/service.h"
#include "first_generation.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using agents_testing::agent;
using daemon_impl::agents_v1::asession;
using strings = std::vector<std::string>;

std::string agent_socket() {
  return daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
}

// The listener and a registry of the test's own under a root of its own,
// seat0 in front for 501.
class Acceptor : public agents_testing::service_fixture {
protected:
  void SetUp() override {
    service_fixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(acceptor_->listening());
  }

  bool console_user(uint32_t uid) {
    return loop_.on_service([&] { return registry_->console_users.count(uid) != 0; });
  }
  vexa::fut<int> start(const std::string& id, const std::string& session) {
    return loop_.on_service([&] { return control_->start(id, {{"session", session}}, "/bin/true", {"a", "b c"}); });
  }
};

TEST_F(Acceptor, ListensForEveryUserUntilDestroyed) {
  EXPECT_EQ(acceptor_->path(), agent_socket());
  struct stat status {};
  ASSERT_EQ(::stat(agent_socket().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  const auto first = connect(501);
  acceptor_.reset();
  EXPECT_FALSE(fs::exists(agent_socket()));
  // The connection accepted before goes on.
  const vexa::fut<int> run = start("r1", "501");
  EXPECT_EQ(first->receive_run().key, "r1");
}

TEST_F(Acceptor, FramesKeepTheirOrderAfterConnected) {
  const vexa_testing::log_catcher log({"r1: ", "console: ", "daemon: console"});
  const auto anna = std::make_unique<agent>(acceptor_->path(), 501);
  // Straight after the connection: a console report that came before the
  // connection was entered would be wiped out by it.
  anna->send(agents_testing::console_message(true));
  ASSERT_TRUE(vexa_testing::eventually([&] { return console_user(501); }));

  const vexa::fut<int> run = start("r1", "501");
  const agents_testing::run_request request = anna->receive_run();
  EXPECT_EQ(request.key, "r1");
  EXPECT_EQ(request.executable, "/bin/true");
  EXPECT_EQ(request.arguments, (strings{"a", "b c"}));
  EXPECT_FALSE(request.session_switch);
  // Three frames in one write: the exit last, so that a report handled out
  // of order finds no pending run.
  anna->send_bytes(agents_testing::frame(agents_testing::pid_message("r1", 4242)) +
                   agents_testing::frame(agents_testing::cout_message("r1", "hello")) +
                   agents_testing::frame(agents_testing::exit_message("r1", -7)));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.get(), -7);
  EXPECT_EQ(log.snapshot(), (strings{"console: on: 501", "daemon: console:501 enabled: 1", "r1: pid: 4242",
                                     "r1: hello", "r1: exit: -7"}));
}

TEST_F(Acceptor, ZeroLengthFrameIsDropped) {
  const vexa_testing::log_catcher log({"client: done", "asession: "});
  const auto anna = connect(501);
  const asession* session = agent_of(501);
  anna->send("");
  anna->send(agents_testing::console_message(true));
  // The report after it was read on the same connection.
  EXPECT_TRUE(vexa_testing::eventually([&] { return console_user(501); }));
  EXPECT_EQ(agent_of(501), session);
  EXPECT_EQ(log.snapshot(), strings{});
}

TEST_F(Acceptor, ClosingWithTwoRunsPendingFailsBoth) {
  const vexa_testing::log_catcher log({"asession: ", "client: done"});
  auto anna = connect(501);
  const vexa::fut<int> first = start("r1", "501");
  const vexa::fut<int> second = start("r2", "501");
  EXPECT_EQ(anna->receive_run().key, "r1");
  EXPECT_EQ(anna->receive_run().key, "r2");
  EXPECT_EQ(first.status(), vexa::fut_pending);
  anna->close();
  ASSERT_TRUE(ended(first));
  ASSERT_TRUE(ended(second));
  EXPECT_EQ(failure(first), "agent gone");
  EXPECT_EQ(failure(second), "agent gone");
  EXPECT_EQ(agent_of(501), nullptr);
  EXPECT_EQ(log.snapshot(), (strings{"client: done uid: 501", "asession: done"}));
}

TEST_F(Acceptor, OversizedFrameEndsOnlyThatConnection) {
  const vexa_testing::log_catcher log({"proxy: frame too long", "client: done"});
  const auto anna = connect(501);
  const auto bert = connect(502);
  const vexa::fut<int> pending = start("b1", "502");
  EXPECT_EQ(bert->receive_run().key, "b1");
  // One byte over the bound is announced; the body never comes.
  const uint32_t too_long = 0x100001;
  bert->send_bytes(std::string(reinterpret_cast<const char*>(&too_long), sizeof too_long));
  EXPECT_TRUE(bert->ended_by_service());
  ASSERT_TRUE(ended(pending));
  EXPECT_EQ(failure(pending), "agent gone");
  EXPECT_EQ(agent_of(502), nullptr);

  // A frame of exactly the bound is read whole: the packet's fields sit at
  // its end, the filler before them is never reached.
  const std::string report = agents_testing::console_message(true);
  anna->send(std::string(0x100000 - report.size(), 'x') + report);
  EXPECT_TRUE(vexa_testing::eventually([&] { return console_user(501); }));
  const vexa::fut<int> run = start("a1", "501");
  EXPECT_EQ(anna->receive_run().key, "a1");
  EXPECT_EQ(log.snapshot(), (strings{"proxy: frame too long", "client: done uid: 502"}));
}

TEST_F(Acceptor, NewerConnectionOfAUserReplacesTheOlder) {
  auto older = connect(501);
  older->send(agents_testing::console_message(true));
  ASSERT_TRUE(vexa_testing::eventually([&] { return console_user(501); }));
  const asession* first = agent_of(501);

  const auto newer = connect(501);
  EXPECT_NE(agent_of(501), first);
  // The new connection has not reported the console yet.
  EXPECT_FALSE(console_user(501));
  newer->send(agents_testing::console_message(true));
  ASSERT_TRUE(vexa_testing::eventually([&] { return console_user(501); }));
  const asession* second = agent_of(501);

  older->close();
  // The older one's end is handled once its reader has let go of it.
  ASSERT_TRUE(vexa_testing::eventually([&] {
    return loop_.on_service([&] { return registry_->agents.at(501)->refc_count() == 2; });
  }));
  EXPECT_EQ(agent_of(501), second);
  EXPECT_TRUE(console_user(501));
  const vexa::fut<int> run = start("r1", "501");
  EXPECT_EQ(newer->receive_run().key, "r1");
}

TEST_F(Acceptor, OnlyTheSeatsOwnerClaimsTheConsole) {
  struct Case {
    const char* name;
    uid_t owner;
    uid_t reporter;
    bool claim;
    std::set<uint32_t> before;
    std::set<uint32_t> after;
    strings lines;
  };
  const Case cases[] = {
      {"the owner", 501, 501, true, {}, {501}, {"console: on: 501", "daemon: console:501 enabled: 1"}},
      {"another user",
       501,
       502,
       true,
       {501},
       {501},
       {"console: on: 502", "daemon: console:502 enabled: 1", "console: console claim refused: 502"}},
      {"root, who sits at no seat",
       502,
       0,
       true,
       {},
       {},
       {"console: on: 0", "daemon: console:0 enabled: 1", "console: console claim refused: 0"}},
      {"a user giving it up", 501, 502, false, {501, 502}, {501}, {"console: on: 502", "daemon: console:502 enabled: 0"}},
      {"the owner after a switch", 502, 502, true, {501}, {501, 502}, {"console: on: 502", "daemon: console:502 enabled: 1"}},
  };
  // Every connection lives to the end: an ending one would change the
  // console users of the rows after it.
  std::vector<std::unique_ptr<agent>> agents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seat_.give_console_to(c.owner);
    agents.push_back(connect(c.reporter));
    loop_.on_service([&] { registry_->console_users = c.before; });
    const vexa_testing::log_catcher log({"console: ", "daemon: console", "sync: "});
    agents.back()->send(agents_testing::console_message(c.claim));
    // A message of nobody's run, handled after the report.
    agents.back()->send(agents_testing::text_field("sync"));
    ASSERT_TRUE(vexa_testing::eventually([&] { return !log.snapshot().empty() && log.snapshot().back() == "sync: unknown"; }));
    strings lines = log.snapshot();
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(loop_.on_service([&] { return registry_->console_users; }), c.after);
  }
}

// What the agent reports for runs that are not pending, or in words the
// service does not know, is logged under its key and changes nothing.
TEST_F(Acceptor, ReportsOutsideThePendingRunsAreLoggedOnly) {
  struct Case {
    const char* name;
    std::string message;
    strings lines;
  };
  const Case cases[] = {
      {"exit of a run never started", agents_testing::exit_message("r9", 3), {"r9: unknown"}},
      {"pid of a run never started", agents_testing::pid_message("r9", 12), {"r9: unknown"}},
      {"another word for a pending run",
       agents_testing::int_field(1) + agents_testing::text_field("kill") + agents_testing::text_field("r1"),
       {"r1: unknown cmd: kill"}},
      {"a pending run's exit without its code", agents_testing::text_field("exit") + agents_testing::text_field("r1"),
       {}},
      {"a console report without its flag", agents_testing::text_field("console"), {}},
      {"bytes that are no field", std::string("\x05\x07", 2), {}},
  };
  const auto anna = connect(501);
  const vexa::fut<int> run = start("r1", "501");
  EXPECT_EQ(anna->receive_run().key, "r1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::log_catcher log({"r1: ", "r9: ", "console: ", "sync: "});
    anna->send(c.message);
    anna->send(agents_testing::text_field("sync"));
    ASSERT_TRUE(vexa_testing::eventually([&] { return !log.snapshot().empty() && log.snapshot().back() == "sync: unknown"; }));
    strings lines = log.snapshot();
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(run.status(), vexa::fut_pending);
    EXPECT_FALSE(console_user(501));
  }
  // The connection was kept through all of them.
  anna->send(agents_testing::exit_message("r1", 0));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run.get(), 0);
}

// The service refuses to start when it cannot listen for its agents: the
// exception leaves the service's main function for the entry, before the
// command socket opens.
TEST(ServiceMain, RefusesToStartWithoutTheAgentSocket) {
  if (!agents_testing::running_as_root()) GTEST_SKIP() << "the socket folder must be root's";
  vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  // A folder that is not empty stands where the socket goes: it cannot be
  // removed as a stale socket, and the name cannot be bound.
  fs::create_directories(agent_socket() + "/inside");
  const std::string thrown = vexa_testing::thrown_text([] { daemon_service::service_main(); });
  EXPECT_EQ(thrown.rfind(":Error from 'socket' (called in 'acceptor'): ", 0), 0u) << thrown;
  EXPECT_EQ(daemon_impl::service::get().state(), daemon_impl::service::initialising);
  EXPECT_FALSE(daemon_impl::service::get().serving());
  EXPECT_TRUE(fs::is_directory(agent_socket() + "/inside"));
}

// The first generation's service listens for its agents through its
// stages, serves what they report on its executor, and removes the socket
// when its stages run out.
TEST(ServiceMain, FirstGenerationServesItsAgentsUntilItStops) {
  if (!agents_testing::running_as_root()) GTEST_SKIP() << "agents of other users need root to be made";
  vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  agents_testing::seat seat(folder.path());
  seat.give_console_to(501);
  vexa::process daemon("env", {"VSKR_DAEMON_TEST_ROOT=" + folder.path(), VSKR_DAEMON_TEST_PROGRAM, "--service"});
  daemon.close_write();
  const auto log = [&] {
    const std::string file = folder.file("vskr_daemon.out");
    return fs::exists(file) ? vexa_testing::read_file(file) : std::string();
  };
  const auto logged = [&](const std::string& line) { return log().find(line) != std::string::npos; };
  ASSERT_TRUE(vexa_testing::eventually([&] { return logged("switching from 2 to 4"); })) << log();
  struct stat status {};
  ASSERT_EQ(::stat(agent_socket().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  // The registry has launchd start the agents as it is made.
  EXPECT_TRUE(fs::exists(daemon_service::installation::get().agent_start_file()));

  agent anna(agent_socket(), 501);
  anna.send(agents_testing::console_message(true));
  EXPECT_TRUE(vexa_testing::eventually([&] { return logged("daemon: console:501 enabled: 1"); })) << log();
  EXPECT_TRUE(logged("client: uid: 501")) << log();

  ::kill(daemon.pid(), SIGTERM);
  int64_t ended = -1;
  ASSERT_TRUE(daemon.wait(60, &ended));
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(fs::exists(agent_socket()));
  EXPECT_TRUE(logged("switching from 6 to 7")) << log();
}

// In a socket folder that others may change the service listens nowhere,
// as it does for its command socket, and goes on.
TEST(AcceptorFolder, UnsafeFolderListensNowhere) {
  vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  const std::string sockets = folder.path() + "/run/quoronline";
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0777);
  const vexa_testing::log_catcher log({"vskr_service: unsafe folder"});
  daemon_impl::agents_v1::acceptor listener(asession::singleton::make());
  EXPECT_FALSE(listener.listening());
  EXPECT_FALSE(fs::exists(agent_socket()));
  EXPECT_EQ(log.snapshot(), strings{"vskr_service: unsafe folder: " + sockets});
}

}  // namespace
