#include "daemon/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "daemon/installation.h"
#include "daemon/instances.h"
#include "daemon/os_sys.h"
#include "daemon_testing/packets.h"
#include "daemon_testing/platform_root.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_testing::error_of;
using daemon_testing::request_of;
using daemon_impl::service;
using strings = std::vector<std::string>;

// A service of the test's own under a root of the test's own, its queue
// drained on a thread as the main loop does.
class Service : public ::testing::Test {
protected:
  Service() {
    drain_ = std::thread([this] {
      bool empty = false;
      while (service_.run_once(empty)) {
      }
    });
  }
  ~Service() override {
    service_.stop();
    drain_.join();
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  service service_;
  std::thread drain_;
};

TEST_F(Service, StagesOnlyGoForward) {
  const vexa_testing::log_catcher log({"daemon_service: switching"});
  service_.switch_state(service::initialising);
  service_.switch_state(service::started);
  // Recorded, nothing run again.
  service_.switch_state(service::started);
  EXPECT_TRUE(service_.serving());
  EXPECT_TRUE(fs::is_directory(daemon_service::installation::get().runtime_path()));
  service_.switch_state(service::running);
  EXPECT_EQ(vexa_testing::thrown_text([&] { service_.switch_state(service::started); }), ":Error in 'update'");
  EXPECT_EQ(service_.state(), service::running);
  EXPECT_EQ(log.snapshot(), (strings{"daemon_service: switching from 0 to 1", "daemon_service: switching from 1 to 2",
                                     "daemon_service: switching from 2 to 2", "daemon_service: switching from 2 to 4",
                                     "daemon_service: switching from 4 to 2"}));
  service_.close_server();
  EXPECT_FALSE(service_.serving());
}

TEST_F(Service, CheckAndVersion) {
  fs::create_directories(daemon_service::installation::get().packages_folder("abc"));
  EXPECT_TRUE(service_.check("abc"));
  EXPECT_FALSE(service_.check("abd"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { service_.check("a/b"); }), "unsafe id (line:368)");
  int64_t protocol = 0;
  std::string info;
  std::string runtime;
  EXPECT_EQ(service_.version(protocol, info, &runtime), "1,2");
  EXPECT_EQ(protocol, 1);
  EXPECT_EQ(info, std::string("Compiled date ") + __DATE__);
  EXPECT_EQ(runtime, daemon_service::installation::get().runtime_path());
}

// A command stuck on the service's thread past the wait gives an empty
// reply and a log line; the next request is served once the thread is free.
TEST_F(Service, RequestBlockedPastTheWaitGetsAnEmptyReply) {
  vexa_testing::manual_clock clock;
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  service_.execute(vexa::runnable_of([&] {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return release; });
  }));
  const vexa_testing::log_catcher log({"daemon_service: error"});
  std::atomic<bool> answered{false};
  std::string reply = "untouched";
  std::thread listener([&] {
    reply = service_.run_request(0, request_of({"version"}));
    answered = true;
  });
  // The listener's timer is due 20 s after the hand-over, whenever that was.
  EXPECT_TRUE(vexa_testing::eventually([&] {
    clock.advance(1000);
    return answered.load();
  }));
  listener.join();
  EXPECT_EQ(reply, "");
  EXPECT_EQ(log.snapshot(), strings{"daemon_service: error: /timeout while running version"});
  {
    const std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  const std::string next = service_.run_request(0, request_of({"stop"}));
  EXPECT_EQ(error_of(next), "unknown command (line:184)");
}

}  // namespace

namespace {

// The process control as the service sees it: notes every start and
// answers with a set exit code, or leaves the run going.
class recording_os_sys : public daemon_impl::os_sys {
public:
  recording_os_sys() : previous_(os_sys::replace(this)) {}
  ~recording_os_sys() override { os_sys::replace(previous_); }

  vexa::fut<int> start(const std::string& instance_id, const std::map<std::string, std::string>& parameters,
                       const std::string& executable, const std::vector<std::string>& arguments) override {
    std::string note = instance_id + " " + executable;
    for (const std::string& argument : arguments) note += " " + argument;
    starts.push_back(note);
    last_parameters = parameters;
    vexa::fut<int> run;
    if (exit_code && ends_on) {
      // As the first generation's agent reports do: the run ends through a
      // task on the service's own queue.
      const int code = *exit_code;
      ends_on->execute(vexa::runnable_of([run, code]() mutable { run.set(code); }));
    } else if (exit_code) {
      run.set(*exit_code);
    }
    runs.push_back(run);
    return run;
  }
  vexa::fut<int> running(const daemon_client::ifc_caller_info& caller,
                         const std::map<std::string, std::string>& parameters) override {
    adopted.push_back(std::to_string(caller.pid) + " " + parameters.at("DAEMON_PIPE_PID"));
    runs.push_back(vexa::fut<int>());
    return runs.back();
  }

  std::optional<int> exit_code = 7;
  // When set, runs end through a task queued here instead of at once.
  vexa::manual_executor* ends_on = nullptr;
  strings starts;
  strings adopted;
  // Every run's future, in order.
  std::vector<vexa::fut<int>> runs;
  std::map<std::string, std::string> last_parameters;

private:
  os_sys* previous_;
};

// An installed package as the installer leaves it: its stored description
// and its program.
class ServiceCommands : public Service {
protected:
  ServiceCommands() {
    const std::string folder = daemon_service::installation::get().packages_folder("pkg");
    fs::create_directories(folder + "/bin");
    vexa_testing::write_file(folder + "/bin/run", "#!/bin/sh\n");
    ::chmod((folder + "/bin/run").c_str(), 0755);
    vexa_testing::write_file(folder + "/bin/plain", "");
    vexa_testing::write_file(folder + "/vskr_daemon.json", R"({"commands":{)"
        R"("once":{"binary":"bin/run","args":["-s","%session%","-p","%DAEMON_PIPE_PID%"],"options":{"continuous":"false"}},)"
        R"("bare":{"binary":"bin/run"},)"
        R"("plain":{"binary":"bin/plain","options":{"continuous":"false"}},)"
        R"("gone":{"binary":"bin/none","options":{"continuous":"false"}},)"
        R"("forever":{"binary":"bin/run","options":{"continuous":"true"}},)"
        R"("named":{"binary":"bin/run","args":["--id=%DAEMON_ID%","%DAEMON_FILE%","%DAEMON_RUNTIME%/x"],)"
        R"("options":{"continuous":"true"}},)"
        R"("allowing":{"binary":"bin/run","options":{"continuous":"false"},"options_allow":["a"]},)"
        R"("nobinary":{"args":["x"]}},"files":["x"],"signature":"c2ln"})");
    caller_.handle = 9;
    caller_.pid = 4321;
    caller_.session = "501";
  }

  std::string start(const std::string& instance, const std::string& package, const std::string& command,
                    const std::map<std::string, std::string>& options, int32_t& result) {
    return service_.start(instance, package, command, options, result, caller_);
  }

  recording_os_sys os_sys_;
  daemon_client::ifc_caller_info caller_;
};

TEST_F(ServiceCommands, StartRefusals) {
  struct Case {
    const char* name;
    std::string instance;
    std::string package;
    std::string command;
    std::map<std::string, std::string> options;
    bool filter_flag;
    std::string error;  // empty: the start goes ahead
  };
  const Case cases[] = {
      {"unsafe instance id", "a/b", "pkg", "once", {}, false, "unsafe instance id (line:408)"},
      {"unsafe command id", "i", "pkg", "con", {}, false, "unsafe instance id (line:408)"},
      {"the internal package", "i", "internal", "once", {}, false, "package cmd_id not implemented (line:418)"},
      {"a package not installed", "i", "other", "once", {}, false, "package id is invalid (line:433)"},
      {"no such command", "i", "pkg", "walk", {}, false, "package id or cmd is invalid (line:438)"},
      {"a command without binary", "i", "pkg", "nobinary", {}, false, "package spec is invalid (line:442)"},
      {"DAEMON_X", "i", "pkg", "once", {{"DAEMON_X", "1"}}, false,
       "parameter is invalid - DAEMON prefix is not allowed (line:460)"},
      {"daemon_x", "i", "pkg", "once", {{"daemon_x", "1"}}, false, ""},
      {"a predefined option", "i", "pkg", "once", {{"continuous", "true"}}, false,
       "parameter is invalid - predefined parameter used: continuous (line:463)"},
      {"an option not allowed", "i", "pkg", "allowing", {{"b", "1"}}, true, "parameter not allowed: b (line:476)"},
      {"an allowed option and file_check", "i", "pkg", "allowing", {{"a", "1"}, {"file_check", "/"}}, true, ""},
      {"not allowed, the filter off", "i", "pkg", "allowing", {{"b", "1"}}, false, ""},
      {"% in file_check", "i", "pkg", "once", {{"file_check", "/%x%"}}, false,
       "invalid file_check argument (line:485)"},
      {"no continuous", "i", "pkg", "bare", {}, false, "missing continuous arg (line:490)"},
      {"the program missing", "i", "pkg", "gone", {}, false, "executable does not exists (line:496)"},
      {"the program not executable", "i", "pkg", "plain", {}, false, "executable does not exists (line:496)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch filter("2019-12-03 LIB-999 filter unknown options", c.filter_flag);
    const size_t started = os_sys_.starts.size();
    int32_t result = -1;
    const std::string thrown =
        vexa_testing::thrown_text_or_none([&] { start(c.instance, c.package, c.command, c.options, result); });
    EXPECT_EQ(thrown, c.error.empty() ? "no exception" : c.error);
    EXPECT_EQ(os_sys_.starts.size() - started, c.error.empty() ? 1u : 0u);
  }
}

TEST_F(ServiceCommands, OneShotRunsWithTheCallersSessionAndWaits) {
  const std::string program = daemon_service::installation::get().packages_folder("pkg") + "/bin/run";
  int32_t result = -1;
  EXPECT_EQ(start("i1", "pkg", "once", {{"session", "%DAEMON_PIPE_SESSION%"}}, result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(os_sys_.starts, strings{"i1 " + program + " -s 501 -p 4321"});
  EXPECT_EQ(os_sys_.last_parameters.at("session"), "501");
  EXPECT_EQ(os_sys_.last_parameters.at("DAEMON_PIPE_PID"), "4321");
  start("i2", "pkg", "once", {{"session", "console"}}, result);
  EXPECT_EQ(os_sys_.last_parameters.at("session"), "console");

  struct Case {
    const char* wait;
    bool finishes;
    std::vector<std::string> lines;
    int32_t result;
  };
  const Case cases[] = {
      {"abc", true, {}, 0},
      {"100000", true, {"daemon_service: waiting for exit: 2000", "daemon_service: returning: 0x7"}, 7},
      {"0", true, {"daemon_service: waiting for exit: 0", "daemon_service: returning: 0x7"}, 7},
      {"-5", false,
       {"daemon_service: waiting for exit: 1", "daemon_service: timeout ...", "daemon_service: returning: 0x4640000"},
       0x04640000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    os_sys_.exit_code = c.finishes ? std::optional<int>(7) : std::nullopt;
    const vexa_testing::log_catcher log({"daemon_service: waiting", "daemon_service: timeout", "daemon_service: returning"});
    start("i3", "pkg", "once", {{"wait_for_exit", c.wait}}, result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log.snapshot(), c.lines);
  }
}

TEST_F(ServiceCommands, OneShotWaitRunsTheServicesQueueUntilTheRunEnds) {
  os_sys_.ends_on = &service_;
  const vexa_testing::log_catcher log({"daemon_service: timeout", "daemon_service: returning"});
  int32_t result = -1;
  start("i4", "pkg", "once", {{"wait_for_exit", "2000"}}, result);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(log.snapshot(), strings{"daemon_service: returning: 0x7"});
}

TEST_F(ServiceCommands, DeleteAndAnExistingAgent) {
  const std::string id = "quor_test_" + std::to_string(::getpid());
  EXPECT_EQ(vexa_testing::thrown_text([&] { service_.delete_instance("a/b"); }), "unsafe id (line:566)");
  EXPECT_EQ(vexa_testing::thrown_text([&] { service_.delete_instance(id); }), "instance does not exist (line:571)");
  fs::create_directories(daemon_impl::sessions_folder());
  vexa_testing::write_file(daemon_impl::agent_file(id), "x");
  int32_t result = 0;
  EXPECT_EQ(vexa_testing::thrown_text([&] { start(id, "pkg", "forever", {}, result); }),
            "agent already exists (line:508)");
  service_.delete_instance(id);
  EXPECT_FALSE(fs::exists(daemon_impl::agent_file(id)));
}

}  // namespace

namespace {

// Continuous instances on the manual clock: the service's thread runs
// every step, the test waits for it.
class Instances : public ServiceCommands {
protected:
  Instances() {
    on_service([&] { service_.switch_state(service::initialising); });
    os_sys_.exit_code.reset();
    fs::remove_all(daemon_impl::sessions_folder());
  }
  // Runs still going end, so that nothing waits on them.
  ~Instances() override {
    on_service([&] {
      for (vexa::fut<int>& run : os_sys_.runs)
        if (run.status() == vexa::fut_pending) run.set_exception(vexa::exception("test over"));
    });
    on_service([] {});
  }

  // Runs work on the service's thread and waits for it; what it throws
  // is thrown here.
  void on_service(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    service_.execute(vexa::runnable_of([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    }));
    ASSERT_TRUE(vexa_testing::eventually([&] { return done.load(); }));
    if (failure) std::rethrow_exception(failure);
  }
  // Moves the clock and lets the service run what became due.
  // Moves the clock and waits until what fell due has run: the scheduler
  // hands due work over from a thread of its own, in the order it falls
  // due, so a mark due now comes after it.
  void advance(int64_t ms) {
    clock_.advance(ms);
    std::atomic<bool> marked{false};
    on_service([&] { service_.after(0, [&] { marked = true; }); });
    ASSERT_TRUE(vexa_testing::eventually([&] { return marked.load(); }));
  }
  size_t starts() {
    size_t count = 0;
    on_service([&] { count = os_sys_.starts.size(); });
    return count;
  }
  std::string start_continuous(const std::string& id, const std::map<std::string, std::string>& options = {},
                               const std::string& command = "forever") {
    std::string path;
    on_service([&] {
      int32_t result = 0;
      path = start(id, "pkg", command, options, result);
    });
    return path;
  }

  vexa_testing::manual_clock clock_;
};

TEST_F(Instances, AgentFileDecodesBackFieldByField) {
  const std::string path = start_continuous("inst1", {{"session", "s"}, {"x", "1"}});
  EXPECT_EQ(path, daemon_impl::agent_file("inst1"));
  // Written front to back: the arguments (none), the executable, the
  // parameters without "session", the id; read from the end.
  std::string bytes = vexa_testing::read_file(path);
  std::string field;
  vexa_packet<std::string>::pop(bytes, field);
  EXPECT_EQ(field, "inst1");
  unsigned long count = 0;
  vexa_packet<unsigned long>::pop(bytes, count);
  EXPECT_EQ(count, 2u);
  std::string value;
  vexa_packet<std::string>::pop(bytes, value);
  vexa_packet<std::string>::pop(bytes, field);
  EXPECT_EQ(field + "=" + value, "x=1");
  vexa_packet<std::string>::pop(bytes, value);
  vexa_packet<std::string>::pop(bytes, field);
  EXPECT_EQ(field + "=" + value, "continuous=true");
  vexa_packet<std::string>::pop(bytes, field);
  EXPECT_EQ(field, daemon_service::installation::get().packages_folder("pkg") + "/bin/run");
  vexa_packet<unsigned long>::pop(bytes, count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(bytes.empty());

  daemon_impl::process record;
  EXPECT_TRUE(daemon_impl::decode_agent_file(vexa_testing::read_file(path), record));
  EXPECT_EQ(record.parameters, (std::map<std::string, std::string>{{"continuous", "true"}, {"x", "1"}}));
  EXPECT_FALSE(daemon_impl::decode_agent_file(vexa_testing::read_file(path).substr(1), record));
  EXPECT_EQ(vexa_testing::thrown_text([&] { start_continuous("inst1"); }), "agent already exists (line:508)");
  // Not started before the rescan.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(Instances, WaitForStartAdoptsTheCaller) {
  // The relative clock of a young process is below a restart's delay.
  advance(10000);
  start_continuous("inst2", {{"wait_for_start", "1"}});
  EXPECT_EQ(os_sys_.adopted, strings{"4321 4321"});
  // The adopted run started at time 1: its end restarts it at once.
  on_service([&] { os_sys_.runs.back().set(0); });
  EXPECT_TRUE(vexa_testing::eventually([&] {
    advance(0);
    return starts() == 1;
  }));
}

TEST_F(Instances, RestartsAndTheirEnd) {
  start_continuous("inst3");
  on_service([&] { service_.rescan_agents(); });
  ASSERT_EQ(starts(), 1u);
  // It ran for a second: restarted three seconds after its exit.
  advance(1000);
  on_service([&] { os_sys_.runs.back().set(0); });
  advance(2999);
  EXPECT_EQ(starts(), 1u);
  advance(1);
  EXPECT_TRUE(vexa_testing::eventually([&] { return starts() == 2; }));
  // A run that failed to start is retried after ten seconds.
  on_service([&] { os_sys_.runs.back().set_exception(vexa::exception("no process control")); });
  advance(9999);
  EXPECT_EQ(starts(), 2u);
  advance(1);
  EXPECT_TRUE(vexa_testing::eventually([&] { return starts() == 3; }));
  // One that ran for a minute is restarted at once.
  advance(60000);
  on_service([&] { os_sys_.runs.back().set(0); });
  advance(0);
  EXPECT_TRUE(vexa_testing::eventually([&] { return starts() == 4; }));
  // Its file gone, the next rescan drops it, and its end restarts nothing.
  fs::remove(daemon_impl::agent_file("inst3"));
  const vexa_testing::log_catcher log({"daemon_service: should stop", "daemon_service: got"});
  on_service([&] { service_.rescan_agents(); });
  EXPECT_EQ(log.snapshot(), (strings{"daemon_service: should stop " + daemon_impl::agent_file("inst3"),
                                     "daemon_service: got 0 agents"}));
  on_service([&] { os_sys_.runs.back().set(0); });
  advance(20000);
  EXPECT_EQ(starts(), 4u);
}

TEST_F(Instances, UnparsableFileAndTheFirstRescan) {
  fs::create_directories(daemon_impl::sessions_folder());
  const std::string broken = daemon_impl::sessions_folder() + "/quor_agent_broken.dat";
  vexa_testing::write_file(broken, "\x05");
  // The broken file names no instance: its lines have no category.
  const vexa_testing::log_catcher log({"executable does not exists"});
  on_service([&] { service_.switch_state(service::started); });
  on_service([&] { service_.switch_state(service::running); });
  // The first rescan comes 15 s after start-up.
  advance(14999);
  EXPECT_TRUE(fs::exists(broken));
  advance(1);
  EXPECT_TRUE(vexa_testing::eventually([&] { return !fs::exists(broken); }));
  EXPECT_EQ(log.snapshot(), strings{"executable does not exists: "});
  EXPECT_EQ(starts(), 0u);
  service_.close_server();
}

// The parameters that the service adds when it reads an agent file fill
// the arguments' place-holders; none of them is stored in the file.
TEST_F(Instances, TheDaemonsParametersReachTheArguments) {
  const std::string path = start_continuous("inst5", {}, "named");
  on_service([&] { service_.rescan_agents(); });
  ASSERT_EQ(starts(), 1u);
  const std::string runtime = daemon_service::installation::get().runtime_path();
  EXPECT_EQ(os_sys_.starts.back(), "inst5 " + daemon_service::installation::get().packages_folder("pkg") +
                                       "/bin/run --id=inst5 " + path + " " + runtime + "/x");
  EXPECT_EQ(os_sys_.last_parameters.at("DAEMON_ID"), "inst5");
  EXPECT_EQ(os_sys_.last_parameters.at("DAEMON_FILE"), path);
  EXPECT_EQ(os_sys_.last_parameters.at("DAEMON_RUNTIME"), runtime);
  daemon_impl::process stored;
  ASSERT_TRUE(daemon_impl::decode_agent_file(vexa_testing::read_file(path), stored));
  EXPECT_EQ(stored.parameters, (std::map<std::string, std::string>{{"continuous", "true"}}));
  EXPECT_EQ(stored.arguments, (strings{"--id=%DAEMON_ID%", "%DAEMON_FILE%", "%DAEMON_RUNTIME%/x"}));
}

// A delete and a new start before any rescan: the new record is kept.
TEST_F(Instances, StartAfterADeleteReplacesTheStaleRecord) {
  start_continuous("inst4", {{"x", "old"}});
  on_service([&] { service_.delete_instance("inst4"); });
  start_continuous("inst4", {{"x", "new"}});
  on_service([&] { service_.rescan_agents(); });
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(os_sys_.last_parameters.at("x"), "new");
}

}  // namespace

namespace {

// The sessions folder watched for real, its debounce on the manual clock.
class SessionsWatch : public Instances {
protected:
  SessionsWatch() { on_service([&] { service_.switch_state(service::started); }); }
  ~SessionsWatch() override { service_.close_server(); }

  size_t rescans(const vexa_testing::log_catcher& log) {
    size_t count = 0;
    for (const std::string& line : log.snapshot())
      if (line.rfind("daemon_service: got ", 0) == 0) ++count;
    return count;
  }
};

TEST_F(SessionsWatch, ChangesCloseTogetherMakeFewRescans) {
  const vexa_testing::log_catcher log({"daemon_service: got"});
  for (int n = 0; n < 10; ++n) start_continuous("w" + std::to_string(n));
  // Nothing rescans before the debounce has passed on the clock.
  EXPECT_EQ(rescans(log), 0u);
  EXPECT_TRUE(vexa_testing::eventually([&] {
    advance(100);
    return !log.snapshot().empty() && log.snapshot().back() == "daemon_service: got 10 agents";
  }));
  EXPECT_LT(rescans(log), 10u);
  EXPECT_EQ(starts(), 10u);
}

TEST_F(SessionsWatch, ARemovedFolderIsMadeAgain) {
  ASSERT_TRUE(fs::is_directory(daemon_impl::sessions_folder()));
  fs::remove_all(daemon_impl::sessions_folder());
  EXPECT_TRUE(vexa_testing::eventually([&] { return fs::is_directory(daemon_impl::sessions_folder()); }));
}

}  // namespace

namespace {

// Without instances the service removes itself on the thirteenth hourly
// tick; an instance in between starts the count again, a rescan that finds
// none again does not stop it.
TEST_F(Instances, TwelveIdleHoursScheduleTheRemoval) {
  std::atomic<int> removals{0};
  daemon_service::installation::set_removal([&] { ++removals; });
  daemon_service::installation::get().idle_reset();
  const vexa_testing::log_catcher log({"daemon_service: notify", "daemon: scheduling"});
  on_service([&] { service_.rescan_agents(); });
  for (int hour = 1; hour <= 6; ++hour) advance(3600000);
  // An instance comes and goes: the twelve hours start again.
  start_continuous("idle1");
  on_service([&] { service_.delete_instance("idle1"); });
  on_service([&] { service_.rescan_agents(); });
  for (int hour = 1; hour <= 5; ++hour) advance(3600000);
  on_service([&] { service_.rescan_agents(); });
  for (int hour = 6; hour <= 11; ++hour) advance(3600000);
  EXPECT_EQ(removals.load(), 0);
  advance(3600000);
  EXPECT_TRUE(vexa_testing::eventually([&] { return removals.load() == 1; }));
  advance(3600000 * 2);
  EXPECT_EQ(removals.load(), 1);
  EXPECT_EQ(log.snapshot(), (strings{"daemon_service: notify empty: 1", "daemon_service: notify empty: 0",
                                     "daemon_service: notify empty: 1", "daemon: scheduling service remove"}));
  daemon_service::installation::set_removal(nullptr);
  daemon_service::installation::get().idle_reset();
}

}  // namespace
