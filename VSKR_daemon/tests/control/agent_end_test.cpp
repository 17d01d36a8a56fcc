#include "daemon/agent_end.h"

#include "../../src/control/proxy_agent.h"
#include "../../src/entry/agent_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "clock_steps.h"
#include "daemon/agent_protocol.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon_testing/platform_root.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using control_testing::k_bound;

const std::string k_peer = std::string(QUOR_SOURCE_DIR) + "/VSKR_daemon/tests/control/service_peer.py";
const std::string k_hello = "hello key=" + std::to_string(::getuid()) + " version=305441708";

// The lines worth telling apart in a connection's log.
const std::vector<std::string> k_told = {"proxy: empty id",       "proxy: unknown",        "proxy: frame too long",
                                         "servant: error handling", "servant: checking uid", "servant: unknown error"};

bool alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Script steps of the peer, as JSON.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }
std::string expect(const std::string& pattern, int count = 1) {
  return "[\"expect\", " + quoted(pattern) + ", " + std::to_string(count) + "]";
}
std::string run(const std::string& id, const std::string& binary, const std::vector<std::string>& args,
                std::optional<size_t> size = std::nullopt) {
  std::string list;
  for (const std::string& arg : args) list += (list.empty() ? "" : ", ") + quoted(arg);
  return "[\"run\", " + quoted(id) + ", " + quoted(binary) + ", [" + list + "], {}" +
         (size ? ", " + std::to_string(*size) : std::string()) + "]";
}
std::string request(const std::string& id, const std::string& command) {
  return "[\"request\", " + quoted(id) + ", " + quoted(command) + "]";
}
std::string stop_agent() { return request("", "stop_agent"); }
std::string closed() { return "[\"closed\"]"; }
std::string script(const std::vector<std::string>& steps) {
  std::string text;
  for (const std::string& step : steps) text += (text.empty() ? "" : ", ") + step;
  return "[" + text + "]";
}

// The peer's output up to its "listening" line, once it listens or ends.
std::string until_listening(vexa::process& peer) {
  std::string out;
  while (out.find("listening\n") == std::string::npos && peer.read(&vexa::process::string_reader, &out, 120)) {
  }
  return out;
}
// The rest of the peer's output, read until it ends it.
std::string rest_of(vexa::process& peer) {
  std::string out;
  while (peer.read(&vexa::process::string_reader, &out, 120)) {
  }
  return out;
}

// What the peer saw: the connection's own messages in order, and each
// run's reports in order ("started pid" for the pid), with the pids.
struct seen {
  std::vector<std::string> connection;
  std::map<std::string, std::vector<std::string>> runs;
  std::map<std::string, int64_t> pids;
  std::vector<std::string> logged;
  // The peer went through its whole script.
  bool peer_done = false;
};

// The agent's end under a platform root of the test's own, its service
// played by the Python peer on the agents' socket there.
class AgentEnd : public ::testing::Test {
protected:
  std::string socket_path() const {
    return daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  }

  // Runs a servant against a peer serving script (listening as peer_uid
  // when given) until both have ended.
  seen serve(const std::string& peer_script, std::optional<unsigned> peer_uid = std::nullopt) {
    std::vector<std::string> arguments{k_peer, socket_path(), peer_script};
    if (peer_uid) arguments.insert(arguments.end(), {"--uid", std::to_string(*peer_uid)});
    vexa::process peer("python3", arguments);
    peer.close_write();
    EXPECT_EQ(until_listening(peer), "listening\n");
    std::string out;
    seen result;
    {
      const vexa_testing::log_catcher log(k_told);
      vexa::refc_obj<daemon_impl::proxy_handler_console> servant =
          daemon_impl::create_servant(std::to_string(::getuid()));
      std::future<void> handled = std::async(std::launch::async, [servant] { servant->handle(); });
      out = rest_of(peer);
      int64_t status = -1;
      EXPECT_TRUE(peer.wait(60, &status));
      EXPECT_EQ(status, 0) << out;
      result.peer_done = status == 0;
      EXPECT_EQ(handled.wait_for(k_bound), std::future_status::ready);
      result.logged = log.snapshot();
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("cb ", 0) != 0) {
        result.connection.push_back(line);
        continue;
      }
      const size_t id_end = line.find(' ', 3);
      const std::string id = line.substr(3, id_end - 3);
      std::string report = line.substr(id_end + 1);
      if (const size_t pid = report.find("pid="); pid != std::string::npos) {
        result.pids[id] = std::stoll(report.substr(pid + 4));
        report.erase(pid + 3);
      }
      result.runs[id].push_back(report);
    }
    return result;
  }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), ::getuid()};
};

// A report that stop_agent may keep from the service ends in "?": the
// connection can close before the run's end is reported.
void expect_reports(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::vector<std::string> whole;
  bool optional_last = false;
  for (const std::string& report : expected) {
    optional_last = !report.empty() && report.back() == '?';
    whole.push_back(optional_last ? report.substr(0, report.size() - 1) : report);
  }
  if (optional_last && actual.size() + 1 == whole.size()) whole.pop_back();
  EXPECT_EQ(actual, whole);
}

TEST_F(AgentEnd, ServesTheServiceRequestsByTheirRunIds) {
  struct row {
    const char* name;
    std::string script;
    std::vector<std::string> connection;
    std::map<std::string, std::vector<std::string>> runs;
    std::vector<std::string> logged;
    // Runs whose programs must still run when the connection has ended.
    std::vector<std::string> alive_after;
  };
  const std::vector<std::string> ended_by_stop = {"starting", "started pid", "stopped 0?"};
  const std::string sleeper = "/bin/sleep";
  std::vector<row> rows = {
      {"stop_agent stops every running program, then exit",
       script({expect("^hello"), run("a", sleeper, {"1000"}), run("b", sleeper, {"1000"}),
               run("c", sleeper, {"1000"}), expect("^cb . started", 3), stop_agent(), closed()}),
       {k_hello, "exit", "closed"},
       {{"a", ended_by_stop}, {"b", ended_by_stop}, {"c", ended_by_stop}},
       {"proxy: empty id", "servant: error handling: stopping agent"},
       {}},
      // The command that follows tells whether a was still running.
      {"terminate with the empty id is only logged",
       script({run("a", sleeper, {"1000"}), expect("^cb a started"), request("", "terminate"),
               request("a", "status"), request("a", "terminate"), expect("^cb a stopped"), stop_agent(), closed()}),
       {k_hello, "exit", "closed"},
       {{"a", {"starting", "started pid", "stopped 0"}}},
       {"proxy: empty id", "proxy: unknown command: status", "proxy: empty id",
        "servant: error handling: stopping agent"},
       {}},
      {"a run with a running id starts nothing",
       script({run("a", sleeper, {"1000"}), expect("^cb a started"), run("a", "/bin/echo", {"again"}),
               request("a", "terminate"), expect("^cb a stopped"), stop_agent(), closed()}),
       {k_hello, "exit", "closed"},
       {{"a", {"starting", "started pid", "stopped 0"}}},
       {"proxy: unknown command: run", "proxy: empty id", "servant: error handling: stopping agent"},
       {}},
      {"terminate for a run that has ended",
       script({run("a", "/bin/echo", {"hi"}), expect("^cb a stopped"), request("a", "terminate"), stop_agent(),
               closed()}),
       {k_hello, "exit", "closed"},
       {{"a", {"starting", "started pid", "cout \"hi\\n\"", "stopped 0"}}},
       {"proxy: unknown id: a or cmd: terminate", "proxy: empty id", "servant: error handling: stopping agent"},
       {}},
      // A command for a running id that cannot be read drops that id alone,
      // without a stop; a broken request of another id ends the connection.
      {"broken requests",
       script({run("a", sleeper, {"1000"}), expect("^cb a started"), "[\"raw\", \"05610101\"]",
               request("a", "terminate"), "[\"raw\", \"72756e03017a7a0201\"]", closed()}),
       {k_hello, "exit", "closed"},
       {{"a", {"starting", "started pid"}}},
       {"proxy: unknown id: a or cmd: terminate", "servant: error handling: error parsing packet"},
       {"a"}},
      // The largest frame is served; one byte more ends the connection
      // before anything is read of it.
      {"frames up to the bound",
       script({run("big", "/bin/echo", {"ok"}, 0x100000), expect("^cb big stopped"),
               "[\"length\", " + std::to_string(0x100001) + "]", closed()}),
       {k_hello, "exit", "closed"},
       {{"big", {"starting", "started pid", "cout \"ok\\n\"", "stopped 0"}}},
       {"proxy: frame too long"},
       {}},
  };
  // The bound counts the programs running, not the requests made.
  {
    std::vector<std::string> steps;
    row full{"the 65th program running at once is refused", {}, {k_hello, "exit", "closed"}, {}, {}, {}};
    for (int i = 1; i <= 64; ++i) {
      const std::string id = "r" + std::to_string(i);
      steps.push_back(run(id, sleeper, {"1000"}));
      full.runs[id] = i == 1 ? std::vector<std::string>{"starting", "started pid", "stopped 0"} : ended_by_stop;
    }
    steps.push_back(expect("^cb r[0-9]+ started", 64));
    steps.push_back(run("r65", sleeper, {"1000"}));
    steps.push_back(expect("^cb r65 error"));
    steps.push_back(request("r1", "terminate"));
    steps.push_back(expect("^cb r1 stopped"));
    steps.push_back(run("r66", "/bin/echo", {}));
    steps.push_back(expect("^cb r66 stopped"));
    steps.push_back(stop_agent());
    steps.push_back(closed());
    full.script = script(steps);
    full.runs["r65"] = {"error \"too many programs running\""};
    full.runs["r66"] = {"starting", "started pid", "cout \"\\n\"", "stopped 0"};
    full.logged = {"proxy: empty id", "servant: error handling: stopping agent"};
    rows.push_back(full);
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const seen got = serve(r.script);
    for (const auto& [id, pid] : got.pids) {
      if (std::find(r.alive_after.begin(), r.alive_after.end(), id) == r.alive_after.end()) continue;
      EXPECT_TRUE(alive(pid)) << id;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Every program has ended and its runner has reaped it; after a script
    // that broke off, the test ends what is left instead.
    const auto all_gone = [&] {
      for (const auto& [id, pid] : got.pids) {
        if (alive(pid)) return false;
      }
      return true;
    };
    if (got.peer_done) {
      EXPECT_TRUE(vexa_testing::eventually(all_gone));
    }
    for (const auto& [id, pid] : got.pids) {
      if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    EXPECT_EQ(got.connection, r.connection);
    std::vector<std::string> logged{"servant: checking uid: " + std::to_string(::getuid())};
    logged.insert(logged.end(), r.logged.begin(), r.logged.end());
    EXPECT_EQ(got.logged, logged);
    EXPECT_EQ(got.runs.size(), r.runs.size());
    for (const auto& [id, reports] : r.runs) {
      SCOPED_TRACE(id);
      expect_reports(reports, got.runs.count(id) ? got.runs.at(id) : std::vector<std::string>{});
    }
  }
}

TEST_F(AgentEnd, ServiceThatIsNotRootIsToldNothing) {
  // Root's service alone is served: as root the peer gives root up before
  // it listens, otherwise the test's own user stands for the other one.
  const daemon_testing::platform_root only_root(temp_.path(), 0);
  const bool as_root = ::getuid() == 0;
  const unsigned service_uid = as_root ? 65534 : ::getuid();
  const seen got = serve(script({closed()}), as_root ? std::optional<unsigned>(service_uid) : std::nullopt);
  EXPECT_EQ(got.connection, std::vector<std::string>{"closed"});
  EXPECT_EQ(got.logged, std::vector<std::string>{"servant: checking uid: " + std::to_string(service_uid)});
}

// The test daemon as launchd starts an agent in a session, under the
// test's platform root, with a home and a private folder of its own. As
// root it runs as another user, as agents do: the fix flags it is given
// must not reach the machine's flag store, which only root can write.
class AgentProgram : public ::testing::Test {
protected:
  AgentProgram() {
    ::chmod(temp_.path().c_str(), 0711);
    for (const std::string& folder : {home_, runtime_}) {
      ::mkdir(folder.c_str(), 0700);
      if (as_root_) {
        EXPECT_EQ(::chown(folder.c_str(), k_agent_uid, k_agent_uid), 0);
      }
    }
  }

  vexa::process start(const std::string& flags, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"VSKR_DAEMON_TEST_ROOT=" + temp_.path(), "HOME=" + home_,
                                     "XDG_RUNTIME_DIR=" + runtime_, "VSKR_DAEMON_TEST_FLAGS_ON=" + flags,
                                     VSKR_DAEMON_TEST_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!as_root_) return vexa::process("env", command);
    const std::string id = std::to_string(k_agent_uid);
    command.insert(command.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "env"});
    return vexa::process("setpriv", command);
  }
  unsigned agent_uid() const { return as_root_ ? k_agent_uid : ::getuid(); }

  static constexpr unsigned k_agent_uid = 65534;
  const bool as_root_ = ::geteuid() == 0;
  vexa_testing::temp_folder temp_;
  const std::string home_ = temp_.file("home");
  const std::string runtime_ = temp_.file("runtime");
};

const std::string k_second_generation = "2021-07-21 LIB-1191 raise daemon version on unix";
const std::string k_accessory = "2021-12-13 LIB-1220 switch macosx agent to accessory";

// The run table over a starter that runs nothing: each control notes its
// stops, and a binary named "ends-at-once" reports its end before its
// start returns, as a program that ends at once may.
class noted_control final : public daemon_impl::os_proc_ctrl {
public:
  noted_control(std::string id, std::vector<std::string>& notes) : id_(std::move(id)), notes_(notes) {}
  void stop() override { notes_.push_back("stop " + id_); }

private:
  const std::string id_;
  std::vector<std::string>& notes_;
};

class noting_agent final : public daemon_impl::proxy_agent {
public:
  vexa::refc_obj<daemon_impl::os_proc_ctrl> run_control(const vexa::refc_obj<daemon_impl::os_proc_cb>& receiver,
                                                        const std::map<std::string, std::string>&,
                                                        const std::string& binary,
                                                        const std::vector<std::string>& args) override {
    if (binary == "ends-at-once") receiver->stopped(0);
    return vexa::refc_obj<daemon_impl::os_proc_ctrl>(new noted_control(args.at(0), notes));
  }
  void send(const std::string& packet) override {
    std::string report = packet;
    namespace proto = daemon_impl::agent_protocol;
    proto::pop_text(report);
    const std::string id = proto::pop_text(report);
    notes.push_back("sent " + id + " " + proto::pop_report(report).name);
  }

  std::vector<std::string> notes;
};

TEST(ProxyAgent, RunTableStopsEachProgramOnceAndForgetsEndedRuns) {
  namespace proto = daemon_impl::agent_protocol;
  const auto run = [](const std::string& id, const std::string& binary = "prog") {
    return proto::run(id, binary, {id}, {});
  };
  // A request of a run id whose command field is cut short.
  const auto broken_command = [](const std::string& id) {
    std::string packet = "\x05";
    vexa_packet<std::string>::push(packet, id);
    return packet;
  };
  struct row {
    const char* name;
    std::vector<std::string> packets;
    std::string thrown;  // "no exception" when the loop goes on
    std::vector<std::string> notes;
    size_t running;
  };
  const std::vector<row> rows = {
      {"stop_agent stops every run once, in id order",
       {run("c"), run("a"), run("b"), proto::stop_agent()},
       "stopping agent",
       {"stop a", "stop b", "stop c"},
       0},
      {"terminate stops its run once", {run("a"), proto::terminate("a"), proto::terminate("a")}, "no exception",
       {"stop a"}, 0},
      {"a run that ended before its start returned is not entered",
       {run("a", "ends-at-once"), proto::terminate("a"), proto::stop_agent()},
       "stopping agent",
       {"sent a stopped"},
       0},
      {"an unreadable command for a running id drops it unstopped",
       {run("a"), broken_command("a"), proto::stop_agent()},
       "stopping agent",
       {},
       0},
      {"the empty id with another command does nothing", {run("a"), proto::terminate("")}, "no exception", {}, 1},
      {"the end of the connection forgets the runs unstopped", {run("a"), run("b")}, "no exception", {}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vexa::refc_obj<noting_agent> agent(new noting_agent);
    std::string thrown = "no exception";
    for (const std::string& packet : r.packets) {
      thrown = vexa_testing::thrown_text_or_none([&] { agent->received(packet); });
      if (thrown != "no exception") break;
    }
    EXPECT_EQ(thrown, r.thrown);
    EXPECT_EQ(agent->notes, r.notes);
    EXPECT_EQ(agent->running(), r.running);
    agent->forget_all();
    EXPECT_EQ(agent->running(), 0u);
    EXPECT_EQ(agent->notes, r.notes);
  }
}

TEST(AgentVersionAnswer, OnlyTheTwoArgumentsFirstAskForIt) {
  struct row {
    std::vector<std::string> arguments;
    bool answered;
  };
  const row rows[] = {
      {{"--service-agent", "--proxy-version"}, true},
      {{"--service-agent", "--proxy-version", "x"}, true},
      {{"--service-agent"}, false},
      {{"--proxy-version", "--service-agent"}, false},
      {{"--service-agent", "x", "--proxy-version"}, false},
      {{}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.arguments));
    ::testing::internal::CaptureStdout();
    const bool answered = daemon_impl::answer_proxy_version(r.arguments);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answered, r.answered);
    EXPECT_EQ(out, r.answered ? "version=305441708\n" : "");
  }
}

TEST_F(AgentProgram, AnswersTheVersionQuestionAndEnds) {
  vexa::process agent = start(k_second_generation, {"--service-agent", "--proxy-version", "x"});
  agent.close_write();
  std::string out;
  while (agent.read(&vexa::process::string_reader, &out, 120)) {
  }
  int64_t status = -1;
  ASSERT_TRUE(agent.wait(60, &status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "version=305441708\n");
}

TEST_F(AgentProgram, EndsWhenNoServiceListens) {
  vexa::process agent = start(k_second_generation, {"--service-agent"});
  agent.close_write();
  const int pid = agent.pid();
  int64_t status = -1;
  ASSERT_TRUE(agent.wait(60, &status));
  EXPECT_EQ(status, 0);
  const std::string log =
      vexa_testing::read_file(runtime_ + "/quoronline/vskr_agent_" + std::to_string(agent_uid()) + ".out");
  EXPECT_NE(log.find("agent: --- starting " + std::to_string(pid) + " ---"), std::string::npos) << log;
  EXPECT_NE(log.find("servant: error: "), std::string::npos) << log;
}

TEST_F(AgentProgram, ServesItsServiceAndEndsWithTheConnection) {
  const daemon_testing::platform_root root(temp_.path(), ::getuid());
  const std::string socket =
      daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  for (const std::string& flags : {k_second_generation, k_second_generation + "|" + k_accessory}) {
    SCOPED_TRACE(flags);
    vexa::process peer("python3", {k_peer, socket,
                                   script({expect("^hello"), expect("^console"), run("a", "/bin/echo", {"hi"}),
                                           expect("^cb a stopped"), stop_agent(), closed()})});
    peer.close_write();
    ASSERT_EQ(until_listening(peer), "listening\n");
    vexa::process agent = start(flags, {"--service-agent"});
    agent.close_write();
    const int pid = agent.pid();
    const std::string out = rest_of(peer);
    int64_t status = -1;
    EXPECT_TRUE(peer.wait(60, &status));
    EXPECT_EQ(status, 0);
    // The agent's session owns no console here.
    std::istringstream seen_lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(seen_lines, line);) got.push_back(line.substr(0, line.find(" pid=")));
    const std::string hello = "hello key=" + std::to_string(agent_uid()) + " version=305441708";
    EXPECT_EQ(got, (std::vector<std::string>{hello, "console false", "cb a starting", "cb a started",
                                             "cb a cout \"hi\\n\"", "cb a stopped 0", "exit", "closed"}));
    // The link's end ends the agent.
    EXPECT_TRUE(agent.wait(60, &status));
    EXPECT_EQ(status, 0);
    const std::string log_file = runtime_ + "/quoronline/vskr_agent_" + std::to_string(agent_uid()) + ".out";
    const std::string log = vexa_testing::read_file(log_file);
    EXPECT_NE(log.find("agent: --- starting " + std::to_string(pid) + " ---"), std::string::npos) << log;
    EXPECT_EQ(log.find("TransformProcessType") != std::string::npos, flags.find(k_accessory) != std::string::npos) << log;
    std::filesystem::remove(log_file);
  }
}

TEST_F(AgentProgram, FirstGenerationStartsItsServantAndLivesOn) {
  // The test daemon reads its flags from the machine's store, where a test
  // elsewhere may have left the second generation on.
  const std::string stored = "/etc/quoronline/Quor+Lumvar/flags/2021_07_21_lib_1191_raise_daemon_version_on_unix";
  if (std::filesystem::exists(stored) && vexa_testing::read_file(stored) == "true")
    GTEST_SKIP() << "the machine's flag store has the second generation on";
  const daemon_testing::platform_root root(temp_.path(), ::getuid());
  const std::string socket =
      daemon_service::installation::get().socket_folder() + daemon_service::agent_socket_name() + ".ipc";
  vexa::process peer("python3", {k_peer, socket, script({expect("^console")})});
  peer.close_write();
  ASSERT_EQ(until_listening(peer), "listening\n");
  // The version question is the second generation's: this agent connects.
  vexa::process agent = start("", {"--service-agent", "--proxy-version"});
  agent.close_write();
  const int pid = agent.pid();
  const std::string out = rest_of(peer);
  int64_t status = -1;
  EXPECT_TRUE(peer.wait(60, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "console false\n");
  // Nothing ends the first generation's loop: the agent is still there
  // once its connection has gone, and ends only when it is killed.
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(agent.wait(60, &status));
  EXPECT_EQ(status, -9);
}

// The agent's link as the main loop sees it: the test says when it has
// started and when it ends, and keeps what it was told.
class scripted_link final : public daemon_impl::proxy_handler_console {
public:
  void handle() override { wait_for([&] { return ended_; }); }
  void stop() override {}
  void wait_started() override {
    {
      const std::lock_guard hold(lock_);
      waiting_ = true;
    }
    changed_.notify_all();
    wait_for([&] { return started_; });
  }
  void console(bool owns_console) override {
    {
      const std::lock_guard hold(lock_);
      told_.push_back(std::string(owns_console ? "true" : "false") + (started_ ? "" : " before the start"));
    }
    changed_.notify_all();
  }

  void start() { set(started_); }
  void end() { set(ended_); }
  bool waited_for_start() {
    return wait_for([&] { return waiting_; });
  }
  bool told(size_t count) {
    return wait_for([&] { return told_.size() >= count; });
  }
  std::vector<std::string> told() {
    const std::lock_guard hold(lock_);
    return told_;
  }

private:
  template <class Condition>
  bool wait_for(Condition condition) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, k_bound, condition);
  }
  void set(bool& flag) {
    {
      const std::lock_guard hold(lock_);
      flag = true;
    }
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::vector<std::string> told_;
};

// The login manager's records under a platform root of the test's own:
// session c1 is another user's, c2 this user's.
class AgentLoop : public ::testing::Test {
protected:
  AgentLoop() {
    put("sessions/c1", "UID=" + std::to_string(::getuid() + 1) + "\nUSER=other\nSEAT=seat0\nTYPE=x11\n");
    put("sessions/c2", "UID=" + std::to_string(::getuid()) + "\nUSER=me\nSEAT=seat0\nTYPE=x11\n");
    ::mkdir(temp_.file("run/quoronline").c_str(), 0755);
  }
  void put(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(temp_.file("run/systemd/" + name)).parent_path());
    vexa_testing::place_file(temp_.file("run/systemd/" + name), content);
  }
  void front(const std::string& id) { put("seats/seat0", "ACTIVE=" + id + "\nSESSIONS=c1 c2\n"); }

  std::future<int> run(const vexa::refc_obj<scripted_link>& link) {
    return std::async(std::launch::async, [link] { return daemon_service::agent_loop::run_link(link); });
  }
  // A workspace change handed to the main thread as the watch hands it.
  static void hand_over(int kind) {
    daemon_service::agent_loop::main_queue::get().execute(
        vexa::runnable_of([kind] { daemon_service::agent_loop::workspace_changed(kind); }));
  }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), ::getuid()};
};

TEST_F(AgentLoop, AccessoryAgentTellsTheConsoleOnceTheLinkHasStarted) {
  const vexa_testing::flag_switch accessory(k_accessory.c_str(), true);
  {
    SCOPED_TRACE("a change before the start");
    front("c1");
    vexa::refc_obj<scripted_link> link(new scripted_link);
    std::future<int> loop = run(link);
    ASSERT_TRUE(link->waited_for_start());
    hand_over(1);
    link->start();
    ASSERT_TRUE(link->told(1));
    // The loop waits with nothing to do when the link ends.
    link->end();
    ASSERT_EQ(loop.wait_for(k_bound), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
    EXPECT_EQ(link->told(), std::vector<std::string>{"true"});
  }
  {
    SCOPED_TRACE("the console as it stands, then a change the watch sees");
    front("c2");
    vexa::refc_obj<scripted_link> link(new scripted_link);
    std::future<int> loop = run(link);
    ASSERT_TRUE(link->waited_for_start());
    link->start();
    ASSERT_TRUE(link->told(1));
    front("c1");
    ASSERT_TRUE(link->told(2));
    link->end();
    ASSERT_EQ(loop.wait_for(k_bound), std::future_status::ready);
    EXPECT_EQ(link->told(), (std::vector<std::string>{"true", "false"}));
  }
}

TEST_F(AgentLoop, AgentWaitsForItsLinkBeforeItTellsTheConsole) {
  const vexa_testing::flag_switch accessory(k_accessory.c_str(), false);
  front("c2");
  vexa::refc_obj<scripted_link> link(new scripted_link);
  std::future<int> loop = run(link);
  ASSERT_TRUE(link->waited_for_start());
  EXPECT_EQ(link->told(), std::vector<std::string>{});
  link->start();
  ASSERT_TRUE(link->told(1));
  front("c1");
  ASSERT_TRUE(link->told(2));
  link->end();
  ASSERT_EQ(loop.wait_for(k_bound), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
  EXPECT_EQ(link->told(), (std::vector<std::string>{"true", "false"}));
}

}  // namespace
