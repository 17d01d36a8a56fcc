#include "agents/servant.h"

#include "agents/asession.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon_testing/packets.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_impl::agents_v1::servant_agent;

// The service's side of the wire, written from the field rules
// (daemon_testing::wire) rather than with the daemon's codec, so that a
// fault there is not mirrored.
namespace wire {

using daemon_testing::wire::bool_field;
using daemon_testing::wire::frame;
using daemon_testing::wire::int_field;
using daemon_testing::wire::text_field;

std::string request(const std::string& key, const std::string& program, const std::vector<std::string>& arguments,
                    bool session_switch) {
  std::string packet = bool_field(session_switch);
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) packet += text_field(*argument);
  packet += int_field(static_cast<int64_t>(arguments.size()));
  return packet + text_field(program) + text_field(key);
}

}  // namespace wire

// One message of the agent: "console" with its flag, or a run's report.
struct message {
  std::string key;  // empty for "console"
  std::string command;
  std::string text;
  long long number = 0;
  bool on = false;
};

// A broken field fails the test.
message parse(const std::string& body) {
  daemon_testing::wire::field_reader fields(body);
  message m;
  try {
    const std::string first = fields.text();
    if (first == "console") {
      m.command = first;
      m.on = fields.flag();
    } else {
      m.key = first;
      m.command = fields.text();
      if (m.command == "cout") {
        m.text = fields.text();
      } else {
        m.number = fields.number();
      }
    }
  } catch (const std::runtime_error& broken) {
    ADD_FAILURE() << "broken field (" << broken.what() << ") in " << vexa_testing::hex(fields.rest());
    return m;
  }
  EXPECT_TRUE(fields.empty()) << "fields left in a " << m.command << " message";
  return m;
}

// Generous: a loaded sanitizer build may take seconds to start a program.
constexpr int k_bound_ms = 60000;

enum class got { message, end, silent };

// Whether fd has input within the bound. The test program's child watch
// interrupts waits, so they go on after a signal.
bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  int polled;
  do polled = ::poll(&ready, 1, k_bound_ms);
  while (polled < 0 && errno == EINTR);
  return polled == 1;
}

// The first generation's service, as far as one agent connection goes:
// listens where the daemon puts the agent socket, takes one agent at a
// time, writes requests and reads the agent's frames.
class service {
public:
  // Binds the socket; listening waits for listen(), so that a child that
  // changes its user first makes the listener that user's.
  explicit service(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::chmod(path.c_str(), 0666);
  }
  ~service() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  int listener() const { return listener_; }
  void listen() { ASSERT_EQ(::listen(listener_, 8), 0); }

  // Takes the next agent in place of the one before.
  bool accept_agent() {
    if (!readable(listener_)) return false;
    if (connection_ >= 0) ::close(connection_);
    connection_ = ::accept(listener_, nullptr, nullptr);
    if (connection_ < 0) return false;
    const timeval limit{k_bound_ms / 1000, 0};
    ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  got next(message& out) {
    std::string body;
    const got read = next_body(body);
    if (read == got::message) out = parse(body);
    return read;
  }

  got next_body(std::string& body) {
    uint32_t length = 0;
    const got head = read_exactly(reinterpret_cast<char*>(&length), sizeof length);
    if (head != got::message) return head;
    body.assign(length, '\0');
    const got rest = read_exactly(body.data(), length);
    return rest == got::end ? got::silent : rest;
  }

  // The next message, failing the test when the link ends or stays silent.
  message expect_message() {
    message m;
    EXPECT_EQ(next(m), got::message);
    return m;
  }

private:
  got read_exactly(char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::read(connection_, data + done, size - done);
      // An agent that closes with our bytes still unread resets the link.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return got::end;
      // Reads with a time limit are interrupted by the child watch too.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return got::silent;
      done += static_cast<size_t>(n);
    }
    return got::message;
  }

  std::string path_;
  int listener_ = -1;
  int connection_ = -1;
};

// What one run reported, in order, and its exit.
struct run_trace {
  std::vector<std::string> commands;
  std::string output;
  long long pid = -1;
  std::optional<long long> exit;
};

// Everything the agent reported over one link: each run's reports and
// the console flags, in order of arrival.
struct traces {
  std::map<std::string, run_trace> runs;
  std::vector<bool> consoles;

  // Reads until done() holds; fails the test when the link ends first.
  template <class Done>
  void read_until(service& peer, Done done) {
    while (!done()) {
      message m;
      if (peer.next(m) != got::message) {
        ADD_FAILURE() << "the link ended before the runs had reported";
        return;
      }
      if (m.command == "console") {
        consoles.push_back(m.on);
        continue;
      }
      run_trace& run = runs[m.key];
      run.commands.push_back(m.command);
      if (m.command == "pid") run.pid = m.number;
      if (m.command == "cout") run.output += m.text;
      if (m.command == "exit") run.exit = m.number;
    }
  }
  void until_exits(service& peer, const std::vector<std::string>& keys) {
    read_until(peer, [&] {
      return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return runs[key].exit.has_value(); });
    });
  }
  void until_pids(service& peer, const std::vector<std::string>& keys) {
    read_until(peer, [&] {
      return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return runs[key].pid != -1; });
    });
  }
};

// pid first, then any output, exit last, and nothing after it.
void expect_run_order(const run_trace& run) {
  ASSERT_GE(run.commands.size(), 2u);
  EXPECT_EQ(run.commands.front(), "pid");
  EXPECT_EQ(run.commands.back(), "exit");
  for (size_t i = 1; i + 1 < run.commands.size(); ++i) EXPECT_EQ(run.commands[i], "cout") << "report " << i;
  EXPECT_GT(run.pid, 0);
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(start, 0) == 0;
  }));
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The daemon's fixed places under a root of the test's own, time on the
// manual clock. Each test makes its agent and service; the agent goes
// first, before the service and the clock it runs on.
class Servant : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The runtime's start-up does the same: a service gone mid-write must
    // fail the write, not end the agent.
    ::signal(SIGPIPE, SIG_IGN);
  }

  Servant() {
    fs::create_directories(daemon_service::installation::get().socket_folder());
    for (const char* folder : {"/run/systemd/seats", "/run/systemd/sessions"}) {
      fs::create_directories(temp_.path() + folder);
    }
  }

  // The agent's own account of a failure.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : log_.snapshot()) std::cerr << "  log: " << line << "\n";
  }

  static std::string socket_path() {
    return daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  }

  // seat0's active session is this user's: the agent starts as the
  // console's.
  void seat_is_ours() {
    vexa_testing::write_file(temp_.file("run/systemd/seats/seat0"), "ACTIVE=c2\nSESSIONS=c2\n");
    vexa_testing::write_file(temp_.file("run/systemd/sessions/c2"),
                             "UID=" + std::to_string(::getuid()) + "\nUSER=anna\nSEAT=seat0\nACTIVE=1\nTYPE=x11\n");
  }

  // A listening service and an agent connected to it, past its first
  // console message.
  struct link {
    std::unique_ptr<service> peer;
    std::unique_ptr<servant_agent> agent;
  };
  link connect() {
    link made;
    made.peer = std::make_unique<service>(socket_path());
    made.peer->listen();
    made.agent = std::make_unique<servant_agent>();
    made.agent->start();
    EXPECT_TRUE(made.peer->accept_agent());
    const message first = made.peer->expect_message();
    EXPECT_EQ(first.command, "console");
    // No seat record here: the session is not the console's.
    EXPECT_FALSE(first.on);
    return made;
  }

  std::string file(const std::string& name) const { return temp_.file(name); }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), static_cast<unsigned>(::getuid())};
  vexa_testing::manual_clock clock_;
  vexa_testing::log_catcher log_{{"servant:", "agent:", "proxy:"}};
};

TEST_F(Servant, TwoRequestsBackToBackRunAtOnceAndKeepEachRunsOrder) {
  link to = connect();
  const std::string go = file("go");
  // The first run can only end once the second has run beside it.
  const std::string waits = "echo first up; while [ ! -e " + go + " ]; do sleep 0.01; done; echo first done";
  const std::string frees = "echo second; : > " + go;
  to.peer->send(wire::frame(wire::request("1_1", "/bin/sh", {"-c", waits}, false)) +
                wire::frame(wire::request("1_2", "/bin/sh", {"-c", frees}, false)));

  traces seen;
  seen.until_exits(*to.peer, {"1_1", "1_2"});
  auto& runs = seen.runs;
  for (const auto& [key, output] :
       std::vector<std::pair<std::string, std::string>>{{"1_1", "first up\nfirst done\n"}, {"1_2", "second\n"}}) {
    SCOPED_TRACE(key);
    expect_run_order(runs[key]);
    EXPECT_EQ(runs[key].output, output);
    EXPECT_EQ(runs[key].exit, 0);
  }
  EXPECT_NE(runs["1_1"].pid, runs["1_2"].pid);
  to.agent.reset();

  const auto lines = log_.snapshot();
  for (const auto& [key, pid] : {std::pair{"1_1", runs["1_1"].pid}, std::pair{"1_2", runs["1_2"].pid}}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(has_line(lines, std::string("servant: running: ") + key + " exe: /bin/sh"));
    EXPECT_TRUE(has_line(lines, std::string("servant: started: ") + key + " pid: " + std::to_string(pid)));
    EXPECT_TRUE(has_line(lines, std::string("servant: exit: ") + key + " code: 0"));
  }
  EXPECT_TRUE(has_line(lines, "servant: opened ipc to daemon: " + socket_path()));
  EXPECT_TRUE(has_line(lines, "servant: checking uid: " + std::to_string(::getuid())));
}

TEST_F(Servant, LosingTheConsoleKillsOnlyTheRunsBoundToIt) {
  struct row {
    int kind;
    bool bound_killed;
  };
  // 0: the session resigned the console; 2: power-off; 1: it became active.
  const row rows[] = {{0, true}, {2, true}, {1, false}};
  for (const row& r : rows) {
    SCOPED_TRACE("kind " + std::to_string(r.kind));
    link to = connect();
    const std::string go = file("go" + std::to_string(r.kind));
    const std::string waits = "echo up; while [ ! -e " + go + " ]; do sleep 0.01; done; echo done";
    to.peer->send(wire::frame(wire::request("bound", "/bin/sh", {"-c", waits}, true)) +
                  wire::frame(wire::request("free", "/bin/sh", {"-c", waits}, false)));

    traces seen;
    seen.until_pids(*to.peer, {"bound", "free"});
    auto& runs = seen.runs;
    EXPECT_EQ(to.agent->console_bound(), std::vector<int>{static_cast<int>(runs["bound"].pid)});

    to.agent->session_switch(r.kind);
    if (r.bound_killed) {
      seen.until_exits(*to.peer, {"bound"});
      EXPECT_EQ(runs["bound"].exit, -9);
      // Killed before its end, whether or not it had come to "up".
      EXPECT_EQ(runs["bound"].output.find("done"), std::string::npos);
    }
    vexa_testing::write_file(go, "");
    seen.until_exits(*to.peer, {"bound", "free"});
    for (const auto& [key, run] : runs) {
      SCOPED_TRACE(key);
      expect_run_order(run);
    }
    EXPECT_EQ(runs["free"].output, "up\ndone\n");
    EXPECT_EQ(runs["free"].exit, 0);
    if (!r.bound_killed) {
      EXPECT_EQ(runs["bound"].output, "up\ndone\n");
      EXPECT_EQ(runs["bound"].exit, 0);
    }
    EXPECT_EQ(seen.consoles, std::vector<bool>{r.kind == 1});
    // The ended runs have left the set.
    EXPECT_TRUE(to.agent->console_bound().empty());
    to.agent.reset();
    EXPECT_TRUE(has_line(log_.snapshot(), "agent: session switch in: " + std::to_string(r.kind)));
  }
}

TEST_F(Servant, ProgramsGetExactlyTheArgumentsSent) {
  struct row {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> commands;
    std::string output;  // for the failed start, its beginning
    int exit;
  };
  const row rows[] = {
      {"no arguments", "/bin/echo", {}, {"pid", "cout", "exit"}, "\n", 0},
      {"empty and spaced ones", "/bin/echo", {"a b", "", "c"}, {"pid", "cout", "exit"}, "a b  c\n", 0},
      {"exit status", "/bin/sh", {"-c", "exit 3"}, {"pid", "exit"}, "", 3},
      // The runner cannot start it: pid -1, and the status of a child
      // killed at once.
      {"missing program", "/nonexistent/program", {}, {"pid", "exit"}, "", -9},
  };
  link to = connect();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    to.peer->send(wire::frame(wire::request(r.name, r.program, r.arguments, false)));
    traces seen;
    seen.until_exits(*to.peer, {r.name});
    const run_trace& run = seen.runs[r.name];
    EXPECT_EQ(run.commands, r.commands);
    EXPECT_EQ(run.output.substr(0, r.output.size()), r.output);
    EXPECT_EQ(run.exit, r.exit);
  }
}

TEST_F(Servant, SendsTheConsoleFlagWhenCurrentAndAfterEveryChange) {
  struct row {
    const char* name;
    bool seat_ours;
    // Changes that come while no servant is connected send nothing, but
    // the flag they set is what the servant sends first.
    std::vector<int> before;
    bool first;
  };
  const row rows[] = {
      {"console user", true, {}, true},
      {"no console", false, {}, false},
      {"became active unconnected", false, {1}, true},
      {"resigned unconnected", true, {0}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(file("run/systemd/seats/seat0").c_str());
    if (r.seat_ours) seat_is_ours();
    service peer(socket_path());
    peer.listen();
    servant_agent agent;
    for (const int kind : r.before) agent.session_switch(kind);
    agent.start();
    ASSERT_TRUE(peer.accept_agent());
    message m = peer.expect_message();
    EXPECT_EQ(m.command, "console");
    EXPECT_EQ(m.on, r.first);
    for (const int kind : {0, 1, 2, 1}) {
      agent.session_switch(kind);
      m = peer.expect_message();
      EXPECT_EQ(m.command, "console") << "after kind " << kind;
      EXPECT_EQ(m.on, kind == 1) << "after kind " << kind;
    }
  }
}

TEST_F(Servant, WithoutAServiceTriesAgainEveryTwoSeconds) {
  servant_agent agent;
  agent.start();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(vexa_testing::eventually([&] { return agent.retries() == attempt; }));
    EXPECT_EQ(agent.retry_deadline(), clock_.now() + 2000);
    const auto lines = log_.snapshot();
    EXPECT_EQ(count_lines(lines, "servant: failed to open socket: :Error from 'socket' (called in 'run'): 2, No "
                                 "such file or directory"),
              static_cast<size_t>(attempt));
    clock_.advance(2000);
  }
  EXPECT_EQ(count_lines(log_.snapshot(), "servant: opened ipc"), 0u);
}

TEST_F(Servant, AServiceThatIsNotRootsGetsNothingAndIsTriedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service's end is dropped to uid 65534";
  service peer(socket_path());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Listening as nobody makes nobody the connection's peer. Only system
    // calls from here on: the parent has threads.
    ::close(report[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::listen(peer.listener(), 8) != 0) {
      ::_exit(2);
    }
    const int listening = -1;
    if (::write(report[1], &listening, sizeof listening) != sizeof listening) ::_exit(4);
    for (;;) {
      const int agent = ::accept(peer.listener(), nullptr, nullptr);
      if (agent < 0) ::_exit(3);
      // Whatever the agent sends, until it closes its end.
      int received = 0;
      char buffer[256];
      for (ssize_t n; (n = ::read(agent, buffer, sizeof buffer)) > 0;) received += static_cast<int>(n);
      ::close(agent);
      if (::write(report[1], &received, sizeof received) != sizeof received) ::_exit(4);
    }
  }
  ::close(report[1]);
  // However the test ends, the child goes with it.
  struct reaper {
    pid_t pid;
    ~reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } const reap{child};
  const auto next_report = [&](int& received) {
    return readable(report[0]) && ::read(report[0], &received, sizeof received) == sizeof received;
  };

  int listening = 0;
  ASSERT_TRUE(next_report(listening));
  ASSERT_EQ(listening, -1);
  {
    servant_agent agent;
    agent.start();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      int received = -1;
      ASSERT_TRUE(next_report(received));
      EXPECT_EQ(received, 0);
      ASSERT_TRUE(vexa_testing::eventually([&] { return agent.retries() == attempt; }));
      EXPECT_EQ(agent.retry_deadline(), clock_.now() + 2000);
      clock_.advance(2000);
    }
  }
  ::close(report[0]);

  const auto lines = log_.snapshot();
  EXPECT_GE(count_lines(lines, "servant: checking uid: 65534"), 2u);
  EXPECT_EQ(count_lines(lines, "servant: done"), 0u);
}

TEST_F(Servant, ARequestThatCannotBeReadEndsTheLink) {
  const uint32_t too_long = 0x100001;
  struct row {
    const char* name;
    std::string bytes;
    const char* extra_line;
  };
  const row rows[] = {
      {"empty frame", wire::frame(""), nullptr},
      {"run key only", wire::frame(wire::text_field("1_1")), nullptr},
      {"flag neither T nor F", wire::frame("X" + wire::request("1_1", "/bin/echo", {}, false).substr(1)), nullptr},
      {"argument count beyond the packet",
       wire::frame("F" + wire::int_field(1000) + wire::text_field("/bin/echo") + wire::text_field("1_1")), nullptr},
      {"length over the frame bound", std::string(reinterpret_cast<const char*>(&too_long), 4) + "abc",
       "proxy: frame too long"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t done_before = count_lines(log_.snapshot(), "servant: done");
    link to = connect();
    to.peer->send(r.bytes);
    message m;
    EXPECT_EQ(to.peer->next(m), got::end);
    ASSERT_TRUE(vexa_testing::eventually([&] { return to.agent->retries() == 1; }));
    to.agent.reset();
    const auto lines = log_.snapshot();
    EXPECT_EQ(count_lines(lines, "servant: done"), done_before + 1);
    EXPECT_EQ(count_lines(lines, "servant: running:"), 0u);
    if (r.extra_line) {
      EXPECT_TRUE(has_line(lines, r.extra_line));
    }
  }
}

// The service's own codec of the first generation and the servant read
// each other: its run request runs, and it reads every frame the servant
// sends back as what the independent reading above makes of it.
TEST_F(Servant, TheServicesCodecAndTheServantReadEachOther) {
  const std::vector<std::string> arguments{"-c", "echo \"$0\"; exit 4", "word"};
  EXPECT_EQ(daemon_impl::agents_v1::run_request("k_1", "/bin/sh", arguments, true),
            wire::request("k_1", "/bin/sh", arguments, true));

  link to = connect();
  to.peer->send(wire::frame(daemon_impl::agents_v1::run_request("k_1", "/bin/sh", arguments, false)));
  to.agent->session_switch(1);
  std::vector<std::string> read_back;
  bool ended = false;
  while (!ended) {
    std::string body;
    ASSERT_EQ(to.peer->next_body(body), got::message);
    const message independent = parse(body);
    const auto read = daemon_impl::agents_v1::read_agent_message(body, [](const std::string& key) { return key == "k_1"; });
    if (independent.command == "console") {
      EXPECT_EQ(read.what, daemon_impl::agents_v1::agent_message::console);
      EXPECT_EQ(read.on, independent.on);
      read_back.push_back(std::string("console ") + (read.on ? "T" : "F"));
      continue;
    }
    EXPECT_EQ(read.what, daemon_impl::agents_v1::agent_message::report);
    EXPECT_EQ(read.key, independent.key);
    EXPECT_EQ(read.command, independent.command);
    if (read.command == "pid") {
      EXPECT_EQ(read.value, independent.number);
      read_back.push_back("pid");
    } else if (read.command == "cout") {
      read_back.push_back("cout " + read.text);
    } else {
      read_back.push_back(read.command + " " + std::to_string(read.value));
      ended = read.command == "exit";
    }
  }
  // The console flag may come before, between or after the run's frames.
  const auto console = std::find(read_back.begin(), read_back.end(), "console T");
  ASSERT_NE(console, read_back.end());
  read_back.erase(console);
  EXPECT_EQ(read_back, (std::vector<std::string>{"pid", "cout word\n", "exit 4"}));
}

TEST_F(Servant, RunsAtMost64ProgramsAtOnce) {
  link to = connect();
  std::string requests;
  std::vector<std::string> keys;
  for (int i = 1; i <= daemon_impl::agents_v1::k_max_runs + 1; ++i) {
    keys.push_back("r" + std::to_string(i));
    requests += wire::frame(wire::request(keys.back(), "/bin/sleep", {"1000"}, true));
  }
  to.peer->send(requests);
  const std::string refused = keys.back();
  keys.pop_back();

  // The refused one ends while the others run.
  traces seen;
  seen.until_exits(*to.peer, {refused});
  seen.until_pids(*to.peer, keys);
  auto& runs = seen.runs;
  EXPECT_EQ(runs[refused].commands, (std::vector<std::string>{"cout", "exit"}));
  EXPECT_EQ(runs[refused].output, "error running: too many programs running");
  EXPECT_EQ(runs[refused].exit, -1);
  EXPECT_EQ(to.agent->console_bound().size(), keys.size());

  to.agent->session_switch(0);
  seen.until_exits(*to.peer, keys);
  for (const std::string& key : keys) EXPECT_EQ(runs[key].exit, -9) << key;
  EXPECT_TRUE(to.agent->console_bound().empty());
  EXPECT_EQ(seen.consoles, std::vector<bool>{false});

  // Their places are free again.
  to.peer->send(wire::frame(wire::request("after", "/bin/echo", {"again"}, false)));
  seen.until_exits(*to.peer, {"after"});
  EXPECT_EQ(runs["after"].output, "again\n");
  EXPECT_EQ(runs["after"].exit, 0);
}

}  // namespace
