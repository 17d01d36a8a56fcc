#include "daemon/agent_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/system/process.h"
#include "clock_steps.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon_testing/platform_root.h"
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

// What the peer saw: the connection's own messages in order, and each
// run's reports in order ("started pid" for the pid), with the pids.
struct seen {
  std::vector<std::string> connection;
  std::map<std::string, std::vector<std::string>> runs;
  std::map<std::string, int64_t> pids;
  std::vector<std::string> logged;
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
    std::string out;
    while (out.find("listening\n") == std::string::npos && peer.read(&vexa::process::string_reader, &out, 120)) {
    }
    EXPECT_EQ(out, "listening\n");
    seen result;
    {
      const vexa_testing::log_catcher log(k_told);
      vexa::refc_obj<daemon_impl::proxy_handler_console> servant =
          daemon_impl::create_servant(std::to_string(::getuid()));
      std::future<void> handled = std::async(std::launch::async, [servant] { servant->handle(); });
      out.clear();
      while (peer.read(&vexa::process::string_reader, &out, 120)) {
      }
      int64_t status = -1;
      EXPECT_TRUE(peer.wait(60, &status));
      EXPECT_EQ(status, 0) << out;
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
    EXPECT_EQ(got.connection, r.connection);
    std::vector<std::string> logged{"servant: checking uid: " + std::to_string(::getuid())};
    logged.insert(logged.end(), r.logged.begin(), r.logged.end());
    EXPECT_EQ(got.logged, logged);
    ASSERT_EQ(got.runs.size(), r.runs.size());
    for (const auto& [id, reports] : r.runs) {
      SCOPED_TRACE(id);
      expect_reports(reports, got.runs.count(id) ? got.runs.at(id) : std::vector<std::string>{});
    }
    for (const auto& [id, pid] : got.pids) {
      SCOPED_TRACE(id);
      if (std::find(r.alive_after.begin(), r.alive_after.end(), id) != r.alive_after.end()) {
        EXPECT_TRUE(alive(pid));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
      // Reaped by its runner once it has ended.
      EXPECT_TRUE(vexa_testing::eventually([pid = pid] { return !alive(pid); }));
    }
  }
}

}  // namespace
