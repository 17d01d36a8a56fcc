#include "daemon/service_end.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/system/process.h"
#include "daemon/agent_table.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon_testing/logged.h"
#include "daemon_testing/noting_cb.h"
#include "daemon_testing/noting_listener.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using daemon_impl::agent_table;
using connection_ref = vexa::refc_obj<daemon_impl::proxy_service>;

const std::string k_peer_script = std::string(QUOR_SOURCE_DIR) + "/VSKR_daemon/tests/control/agent_peer.py";

// One agent played by the Python peer as uid.
class agent_peer {
public:
  agent_peer(const std::string& socket, unsigned uid)
      : process_(vexa_testing::python_command(), {k_peer_script, socket, std::to_string(uid)}) {}

  void say(const std::string& line) {
    const std::string text = line + "\n";
    process_.write(text.data(), text.size());
  }
  // Sends line and waits for the peer's acknowledgement.
  bool send(const std::string& line) {
    say(line);
    return expect("sent " + line);
  }

  // Waits until line comes and takes it; the lines around it stay for
  // later. The peer's two threads print independently, so the service's
  // end of a connection may be told before the acknowledgement of what
  // caused it. False when the peer's output ends first.
  bool expect(const std::string& line) {
    for (;;) {
      const auto found = std::find(lines_.begin(), lines_.end(), line);
      if (found != lines_.end()) {
        lines_.erase(found);
        return true;
      }
      if (!fill()) return false;
    }
  }

  // The oldest line not taken yet; false when the peer's output ended.
  bool next_line(std::string& line) {
    while (lines_.empty()) {
      if (!fill()) return false;
    }
    line = lines_.front();
    lines_.pop_front();
    return true;
  }

private:
  // Reads one more piece of the peer's output; false when it ended (or
  // the peer was silent for a whole minute).
  bool fill() {
    try {
      if (!process_.read(&vexa::process::string_reader, &pending_, 60)) return false;
    } catch (const vexa::exception&) {
      return false;
    }
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  vexa::process process_;
  std::string pending_;
  std::deque<std::string> lines_;
};

using daemon_testing::eventually_logged;
using daemon_testing::noting_cb;
using daemon_testing::noting_listener;

// The service's acceptor on the agent socket under a root of the test's
// own, its loop on a thread of the test's; agents connect as 501 and 502.
class ServiceEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agents connect as uids 501 and 502, which needs root";
    // The agents' users pass through the test's folders to the socket.
    ::chmod(temp_.path().c_str(), 0711);
    fs::create_directories(daemon_service::installation::get().socket_folder());
    for (const char* folder : {"/run", "/run/quoronline", "/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"}) {
      ::mkdir((temp_.path() + folder).c_str(), 0755);
      ::chmod((temp_.path() + folder).c_str(), 0755);
    }
  }

  void start_acceptor() {
    acceptor_ = daemon_impl::create_proxy_acceptor(listener_);
    ASSERT_TRUE(fs::exists(socket_file()));
    loop_ = std::thread([handler = acceptor_] { handler->handle(); });
  }

  void TearDown() override {
    peers_.clear();
    if (acceptor_) {
      acceptor_->stop();
      loop_.join();
      EXPECT_FALSE(fs::exists(socket_file()));
      acceptor_.reset();
    }
    // The table is the process's: its agents must be gone, and their
    // handlers done with the listener, before it goes with the fixture.
    for (const char* key : {"501", "502"})
      EXPECT_TRUE(vexa_testing::eventually([&] { return !agent_table::get().find_proxy(key); })) << key;
    EXPECT_TRUE(vexa_testing::eventually([&] { return listener_.balanced(); }));
    agent_table::get().set_listener(nullptr);
  }

  static std::string socket_file() {
    return daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  }

  agent_peer& peer(unsigned uid) {
    peers_.push_back(std::make_unique<agent_peer>(socket_file(), uid));
    agent_peer& made = *peers_.back();
    EXPECT_TRUE(made.expect("connected"));
    return made;
  }

  // A peer of uid whose hello the service took.
  agent_peer& agent(unsigned uid) {
    agent_peer& made = peer(uid);
    EXPECT_TRUE(made.send("hello"));
    EXPECT_TRUE(vexa_testing::eventually([&] { return bool(agent_table::get().find_proxy(std::to_string(uid))); }));
    return made;
  }

  void seat_owner(unsigned uid) {
    vexa_testing::write_file(temp_.path() + "/run/systemd/seats/seat0", "ACTIVE=c" + std::to_string(uid) + "\n");
    vexa_testing::write_file(temp_.path() + "/run/systemd/sessions/c" + std::to_string(uid),
                             "UID=" + std::to_string(uid) + "\nUSER=u" + std::to_string(uid) + "\nSEAT=seat0\n");
  }

  static size_t count_of(const vexa_testing::log_catcher& log, const std::string& line) {
    const strings lines = log.snapshot();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Starts a run on connection; the agent's line for it names its id.
  static vexa::refc_obj<daemon_impl::os_proc_ctrl> run(const connection_ref& connection,
                                                        const vexa::refc_obj<noting_cb>& receiver,
                                                        const std::vector<std::string>& args = {"a", "b c"}) {
    return connection->run_control(receiver, {{"k", "v"}}, "/bin/prog", args);
  }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), static_cast<unsigned>(::getuid())};
  noting_listener listener_;
  vexa::refc_obj<daemon_impl::proxy_handler> acceptor_;
  std::thread loop_;
  std::vector<std::unique_ptr<agent_peer>> peers_;
};

// What the first messages of a connection lead to.
TEST_F(ServiceEnd, FirstMessagesTable) {
  struct Case {
    const char* name;
    strings commands;
    std::string line;  // logged under "501 client: "
    bool accepted;
  };
  const Case cases[] = {
      {"another version", {"hello 501 12"}, "invalid version: 12", false},
      {"cb before hello", {"cb 1_1 starting"}, "failed to handle socket: run", false},
      {"another session's key", {"hello 502"}, "session mismatch", false},
      {"a broken command field", {"frame 05"}, "failed to handle socket: error parsing packet", false},
      {"hello without a session key", {"hello -"}, "got: hello", true},
      {"a second hello is ignored", {"hello", "hello 501 12", "exit"}, "unknown command: exit", true},
      {"an empty frame", {"frame"}, "failed to handle socket: error parsing packet", false},
  };
  start_acceptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"501 client: "});
    agent_peer& agent = peer(501);
    for (const std::string& command : c.commands) ASSERT_TRUE(agent.send(command));
    EXPECT_TRUE(eventually_logged(log, "501 client: " + c.line)) << testing::PrintToString(log.snapshot());
    if (c.accepted) {
      EXPECT_TRUE(vexa_testing::eventually([] { return bool(agent_table::get().find_proxy("501")); }));
      EXPECT_EQ(count_of(log, "501 client: invalid version: 12"), 0u);
      ASSERT_TRUE(agent.send("close"));
    } else {
      EXPECT_TRUE(agent.expect("closed"));
      EXPECT_FALSE(agent_table::get().find_proxy("501"));
    }
    EXPECT_TRUE(eventually_logged(log, "501 client: done"));
    EXPECT_TRUE(vexa_testing::eventually([] { return !agent_table::get().find_proxy("501"); }));
  }
  // Only the accepted ones came and went.
  EXPECT_EQ(listener_.changes(), (strings{"501 +", "501 -", "501 +", "501 -"}));
}

// A second agent of a session replaces the first, which is told to stop;
// the first one's end leaves the second in the table.
TEST_F(ServiceEnd, SecondAgentOfASessionReplacesTheFirst) {
  start_acceptor();
  agent_peer& first = agent(501);
  const connection_ref first_connection = agent_table::get().find_proxy("501");
  agent_peer& second = peer(501);
  ASSERT_TRUE(second.send("hello"));
  EXPECT_TRUE(first.expect("recv stop_agent"));
  EXPECT_TRUE(vexa_testing::eventually(
      [&] { return agent_table::get().find_proxy("501").raw() != first_connection.raw(); }));
  const connection_ref second_connection = agent_table::get().find_proxy("501");

  ASSERT_TRUE(first.send("exit"));
  ASSERT_TRUE(first.send("close"));
  EXPECT_TRUE(vexa_testing::eventually([&] {
    const vexa::rec_lock hold(first_connection->lock());
    return !first_connection->alive();
  }));
  EXPECT_EQ(agent_table::get().find_proxy("501").raw(), second_connection.raw());
  EXPECT_EQ(listener_.changes(), strings{"501 +"});

  // The second one still serves.
  const auto receiver = vexa::refc_obj<noting_cb>(new noting_cb);
  EXPECT_TRUE(run(second_connection, receiver));
  std::string line;
  ASSERT_TRUE(second.next_line(line));
  EXPECT_EQ(line.rfind("recv run ", 0), 0u) << line;
}

// Run ids count across connections; reports reach the receiver and end
// the run; broken or unknown ones are dropped without ending the connection.
TEST_F(ServiceEnd, RunsAndTheirReports) {
  start_acceptor();
  agent_peer& of_501 = agent(501);
  agent_peer& of_502 = agent(502);
  const connection_ref to_501 = agent_table::get().find_proxy("501");
  const connection_ref to_502 = agent_table::get().find_proxy("502");

  const int64_t before = std::time(nullptr);
  const auto first = vexa::refc_obj<noting_cb>(new noting_cb);
  const auto second = vexa::refc_obj<noting_cb>(new noting_cb);
  const auto third = vexa::refc_obj<noting_cb>(new noting_cb);
  ASSERT_TRUE(run(to_501, first));
  ASSERT_TRUE(run(to_502, second, {}));
  ASSERT_TRUE(run(to_501, third, {"x"}));
  const int64_t after = std::time(nullptr);

  std::string line;
  ASSERT_TRUE(of_501.next_line(line));
  const std::string prefix = "recv run ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const size_t mark = line.find('_');
  ASSERT_NE(mark, std::string::npos) << line;
  const std::string t = line.substr(prefix.size(), mark - prefix.size());
  const int count = std::stoi(line.substr(mark + 1));
  // The second is the one of the process's first request: this one's, run
  // alone as the test command runs it, else an earlier test's.
  EXPECT_LE(std::stoll(t), after);
  if (count == 1) {
    EXPECT_GE(std::stoll(t), before);
  }
  const auto id = [&](int n) { return t + "_" + std::to_string(count + n - 1); };
  EXPECT_EQ(line, prefix + id(1) + " /bin/prog a b c {k=v}");
  EXPECT_TRUE(of_502.expect(prefix + id(2) + " /bin/prog {k=v}"));
  EXPECT_TRUE(of_501.expect(prefix + id(3) + " /bin/prog x {k=v}"));

  vexa_testing::log_catcher log({"proxy: "});
  for (const std::string report : {"starting", "session 501", "started 4242", "cout hello world", "stopped 3"})
    ASSERT_TRUE(of_501.send("cb " + id(1) + " " + report));
  ASSERT_TRUE(first->wait_for(5));
  EXPECT_EQ(first->events(), (strings{"starting", "session 501", "started 4242", "cout hello world", "stopped 3"}));
  EXPECT_TRUE(eventually_logged(log, "proxy: removing cb: " + id(1)));

  // A finished run's reports, an unknown id, another session's key, an
  // unknown report and a broken one.
  ASSERT_TRUE(of_501.send("cb " + id(1) + " cout late"));
  ASSERT_TRUE(of_501.send("cb nobody starting"));
  ASSERT_TRUE(of_502.send("cb " + id(2) + " session 999"));
  ASSERT_TRUE(of_502.send("cb " + id(2) + " bogus"));
  ASSERT_TRUE(of_501.send("cb " + id(3) + " broken"));
  EXPECT_TRUE(eventually_logged(log, "proxy: unknown cb: " + id(1)));
  EXPECT_TRUE(eventually_logged(log, "proxy: unknown cb: nobody"));
  EXPECT_TRUE(eventually_logged(log, "proxy: invalid session received: 999 expecting: 502"));
  EXPECT_TRUE(eventually_logged(log, "proxy: unknown command: bogus"));
  EXPECT_TRUE(eventually_logged(log, "proxy: removing cb: " + id(3)));
  EXPECT_EQ(count_of(log, "proxy: removing cb: " + id(2)), 0u);

  // Both connections still serve: 502's run is still pending and ends.
  ASSERT_TRUE(of_502.send("cb " + id(2) + " error executable not found"));
  ASSERT_TRUE(second->wait_for(1));
  EXPECT_EQ(second->events(), strings{"error executable not found"});
  ASSERT_TRUE(of_501.send("cb " + id(3) + " cout after"));
  EXPECT_TRUE(eventually_logged(log, "proxy: unknown cb: " + id(3)));
  EXPECT_EQ(first->events().size(), 5u);
  EXPECT_EQ(third->events(), strings{});
}

// A stop sends one "terminate", however often it is called.
TEST_F(ServiceEnd, StopTwiceSendsOneTerminate) {
  start_acceptor();
  agent_peer& of_501 = agent(501);
  const connection_ref connection = agent_table::get().find_proxy("501");
  const auto receiver = vexa::refc_obj<noting_cb>(new noting_cb);
  const auto control = run(connection, receiver);
  ASSERT_TRUE(control);
  std::string line;
  ASSERT_TRUE(of_501.next_line(line));
  const std::string id = line.substr(std::string("recv run ").size(), line.find(' ', 9) - 9);
  control->stop();
  control->stop();
  // A later run's request comes right after the one terminate.
  ASSERT_TRUE(run(connection, vexa::refc_obj<noting_cb>(new noting_cb)));
  ASSERT_TRUE(of_501.next_line(line));
  EXPECT_EQ(line, "recv terminate " + id);
  ASSERT_TRUE(of_501.next_line(line));
  EXPECT_EQ(line.rfind("recv run ", 0), 0u) << line;
  // The run stays pending until its agent reports the end.
  ASSERT_TRUE(of_501.send("cb " + id + " stopped 0"));
  ASSERT_TRUE(receiver->wait_for(1));
  EXPECT_EQ(receiver->events(), strings{"stopped 0"});
}

// The connection's end fails every pending run with "agent gone", and a
// run on the closed connection fails at once.
TEST_F(ServiceEnd, PendingRunsHearThatTheAgentIsGone) {
  start_acceptor();
  agent_peer& of_501 = agent(501);
  const connection_ref connection = agent_table::get().find_proxy("501");
  const auto first = vexa::refc_obj<noting_cb>(new noting_cb);
  const auto second = vexa::refc_obj<noting_cb>(new noting_cb);
  ASSERT_TRUE(run(connection, first));
  ASSERT_TRUE(run(connection, second));
  std::string line;
  ASSERT_TRUE(of_501.next_line(line));
  ASSERT_TRUE(of_501.next_line(line));
  ASSERT_TRUE(of_501.send("close"));
  ASSERT_TRUE(first->wait_for(1));
  ASSERT_TRUE(second->wait_for(1));
  EXPECT_EQ(first->events(), strings{"error agent gone"});
  EXPECT_EQ(second->events(), strings{"error agent gone"});
  {
    const vexa::rec_lock hold(connection->lock());
    EXPECT_FALSE(connection->alive());
  }
  EXPECT_FALSE(connection->send("anything"));

  const auto late = vexa::refc_obj<noting_cb>(new noting_cb);
  EXPECT_FALSE(run(connection, late));
  EXPECT_EQ(late->events(), strings{"error agent gone"});
  EXPECT_EQ(listener_.changes(), (strings{"501 +", "501 -"}));
}

// A connection that says no hello for 10 s is closed; one that did stays.
TEST_F(ServiceEnd, NoHelloWithinTenSecondsClosesTheConnection) {
  vexa_testing::manual_clock clock;
  start_acceptor();
  vexa_testing::log_catcher log({"501 client: ", "502 client: "});
  agent_peer& greeted = agent(502);
  agent_peer& silent = peer(501);
  // The connection's limit starts when its handler does, which nothing
  // outside tells; the clock moves a second at a time until it is over.
  bool closed = false;
  for (int step = 0; step < 600 && !closed; ++step) {
    clock.advance(1000);
    closed = eventually_logged(log, "501 client: no hello", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(silent.expect("closed"));
  EXPECT_TRUE(eventually_logged(log, "501 client: done"));
  EXPECT_EQ(count_of(log, "502 client: no hello"), 0u);

  // The greeted one still serves after the limit.
  const connection_ref connection = agent_table::get().find_proxy("502");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(run(connection, vexa::refc_obj<noting_cb>(new noting_cb)));
  std::string line;
  ASSERT_TRUE(greeted.next_line(line));
  EXPECT_EQ(line.rfind("recv run ", 0), 0u) << line;
}

// A frame over 1 MiB closes only its own connection.
TEST_F(ServiceEnd, OversizedFrameClosesOnlyItsConnection) {
  start_acceptor();
  vexa_testing::log_catcher log({"proxy: frame too long", "501 client: "});
  agent_peer& of_502 = agent(502);
  agent_peer& of_501 = agent(501);
  ASSERT_TRUE(of_501.send("length 1048577"));
  EXPECT_TRUE(of_501.expect("closed"));
  EXPECT_TRUE(eventually_logged(log, "proxy: frame too long"));
  EXPECT_TRUE(eventually_logged(log, "501 client: done"));

  // The other connection still serves.
  const connection_ref connection = agent_table::get().find_proxy("502");
  ASSERT_TRUE(connection);
  const auto receiver = vexa::refc_obj<noting_cb>(new noting_cb);
  ASSERT_TRUE(run(connection, receiver));
  std::string line;
  ASSERT_TRUE(of_502.next_line(line));
  EXPECT_EQ(line.rfind("recv run ", 0), 0u) << line;
}

// A console report passes through to the table, which believes only the
// seat's owner.
TEST_F(ServiceEnd, ConsoleReportsReachTheTable) {
  start_acceptor();
  seat_owner(501);
  vexa_testing::log_catcher log({"daemon: console"});
  agent_peer& of_501 = agent(501);
  agent_peer& of_502 = agent(502);
  ASSERT_TRUE(of_502.send("console T"));
  EXPECT_TRUE(eventually_logged(log, "daemon: console claim refused: 502"));
  EXPECT_FALSE(agent_table::get().find_proxy("console"));
  ASSERT_TRUE(of_501.send("console T"));
  EXPECT_TRUE(vexa_testing::eventually([] {
    const connection_ref console = agent_table::get().find_proxy("console");
    return console && console->session_key() == "501";
  }));
  EXPECT_EQ(log.snapshot(), (strings{"daemon: console:502 enabled: 1", "daemon: console claim refused: 502",
                                     "daemon: console:501 enabled: 1"}));
}

}  // namespace
