#include "daemon/proc_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "clock_steps.h"
#include "testing/manual_clock.h"

namespace {


using control_testing::k_bound;

// Whether a process of that id is still there (a reaped child is not).
bool alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

class recording_receiver final : public daemon_impl::os_proc_cb {
public:
  std::function<void()> on_starting;
  std::function<void()> on_started;
  bool throw_in_cout = false;

  void starting() override {
    add("starting");
    if (on_starting) on_starting();
  }
  void error(const char* message) override { add(std::string("error: ") + message, true); }
  void session(const std::string& key) override { add("session " + key); }
  void started(uint64_t pid) override {
    {
      const std::lock_guard hold(lock_);
      pid_ = static_cast<int64_t>(pid);
    }
    add("started");
    if (on_started) on_started();
  }
  void stopped(int32_t exit_code) override { add("stopped " + std::to_string(exit_code), true); }
  void cout(const std::string& text) override {
    {
      const std::lock_guard hold(lock_);
      pieces_.push_back(text);
    }
    if (throw_in_cout) throw std::runtime_error("receiver failed");
  }

  bool wait_for(const std::string& event, std::chrono::milliseconds bound) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, bound, [&] {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  bool wait_final(std::chrono::milliseconds bound) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, bound, [&] { return final_; });
  }
  std::vector<std::string> events() {
    const std::lock_guard hold(lock_);
    return events_;
  }
  std::vector<std::string> pieces() {
    const std::lock_guard hold(lock_);
    return pieces_;
  }
  int64_t pid() {
    const std::lock_guard hold(lock_);
    return pid_;
  }

private:
  void add(const std::string& event, bool final_event = false) {
    const std::lock_guard hold(lock_);
    events_.push_back(event);
    final_ = final_ || final_event;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> pieces_;
  int64_t pid_ = -1;
  bool final_ = false;
};

// What a row does to the run besides letting it go.
enum class act {
  none,
  stop_once_started,    // stop from the test once "started" came
  stop_while_starting,  // stop before the program exists
  stop_in_started,      // stop after the start, before the runner holds it
  drive_clock,          // move the manual clock until the run ends
};

struct runner_case {
  const char* name;
  std::string executable;
  std::vector<std::string> arguments;
  std::string session_key;
  act action;
  bool throw_in_cout;
  std::vector<std::string> events;
  std::string output;
};

TEST(ProcRunner, ReportsEachProgramsLifeAndEnd) {
  vexa_testing::manual_clock clock;
  const std::string big(20000, 'x');
  const std::vector<runner_case> cases = {
      {"output in pieces", "/bin/sh", {"-c", "head -c 20000 /dev/zero | tr '\\0' x"}, "", act::none, false,
       {"starting", "started", "stopped 0"}, big},
      {"exit code", "/bin/sh", {"-c", "echo hi; exit 3"}, "", act::none, false,
       {"starting", "started", "stopped 3"}, "hi\n"},
      {"ended by SIGTERM", "/bin/sh", {"-c", "kill -TERM $$"}, "", act::none, false,
       {"starting", "started", "stopped -15"}, ""},
      // Only the runner's own stop is a clean end: a crash never looks like one.
      {"SIGKILL from outside", "/bin/sh", {"-c", "kill -KILL $$"}, "", act::none, false,
       {"starting", "started", "stopped -9"}, ""},
      {"missing executable", "/nonexistent/program", {}, "", act::none, false, {"error: executable not found"}, ""},
      {"empty argument vector", "/bin/echo", {}, "", act::none, false, {"starting", "started", "stopped 0"}, "\n"},
      {"session key", "/bin/echo", {"a"}, "501", act::none, false,
       {"starting", "session 501", "started", "stopped 0"}, "a\n"},
      {"receiver that throws", "/bin/echo", {"a"}, "", act::none, true, {"starting", "started", "stopped 0"},
       "a\n"},
      {"stop while running", "/bin/sleep", {"1000"}, "", act::stop_once_started, false,
       {"starting", "started", "stopped 0"}, ""},
      {"stop before the start", "/bin/sleep", {"1000"}, "", act::stop_while_starting, false,
       {"starting", "error: process already stopped"}, ""},
      {"stop right after the start", "/bin/sleep", {"1000"}, "", act::stop_in_started, false,
       {"starting", "started", "stopped 0"}, ""},
      {"output closed, program lives on", "/bin/sh", {"-c", "exec >&-; exec sleep 1000"}, "", act::drive_clock, false,
       {"starting", "started", "stopped -9"}, ""},
  };
  for (const runner_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::refc_obj<recording_receiver> receiver(new recording_receiver);
    receiver->throw_in_cout = c.throw_in_cout;
    std::promise<vexa::refc_obj<daemon_impl::proc_ctrl>> handed;
    std::shared_future<vexa::refc_obj<daemon_impl::proc_ctrl>> control_of_run = handed.get_future().share();
    const auto stop_from_hook = [control_of_run] { control_of_run.get()->stop(); };
    if (c.action == act::stop_while_starting) receiver->on_starting = stop_from_hook;
    if (c.action == act::stop_in_started) receiver->on_started = stop_from_hook;

    const vexa::refc_obj<daemon_impl::proc_ctrl> control =
        daemon_impl::start_proc(receiver, c.executable, c.arguments, c.session_key);
    handed.set_value(control);
    if (c.action == act::stop_once_started) {
      ASSERT_TRUE(receiver->wait_for("started", k_bound));
      control->stop();
    }
    if (c.action == act::drive_clock) {
      control_testing::advance_until_ended(clock, [&](auto step) { return receiver->wait_final(step); });
    }
    ASSERT_TRUE(receiver->wait_final(k_bound));

    EXPECT_EQ(receiver->events(), c.events);
    std::string output;
    for (const std::string& piece : receiver->pieces()) {
      EXPECT_LE(piece.size(), 8192u);
      EXPECT_FALSE(piece.empty());
      output += piece;
    }
    EXPECT_EQ(output, c.output);
    if (c.output.size() > 8192) {
      EXPECT_GE(receiver->pieces().size(), 3u);
    }
    EXPECT_FALSE(alive(receiver->pid())) << "the program is gone once its run ended";
    control->stop();
    EXPECT_EQ(receiver->events(), c.events) << "a stop after the end reports nothing";
  }
}

class recording_simple final : public daemon_impl::simple_proc {
public:
  void started(int pid) override { pids.push_back(pid); }
  void output(const std::string& text) override { outputs += text; }
  void exited(int exit_code) override { exit_codes.push_back(exit_code); }

  std::vector<int> pids;
  std::string outputs;
  std::vector<int> exit_codes;
};

struct simple_case {
  const char* name;
  std::string executable;
  std::vector<std::string> arguments;
  int read_timeout_seconds;
  bool drive_clock;
  std::string output;
  int exit_code;
};

TEST(SimpleRunner, RunsAProgramToItsEnd) {
  vexa_testing::manual_clock clock;
  const std::vector<simple_case> cases = {
      {"output and exit code", "/bin/sh", {"-c", "echo hi; exit 3"}, 0, false, "hi\n", 3},
      {"empty argument vector", "/bin/echo", {}, 5, false, "\n", 0},
      {"silent past the read limit", "/bin/sleep", {"1000"}, 5, true, "error running: :Error in 'read'", -1},
      // The clock runs far past any limit while the program is quiet.
      {"no read limit", "/bin/sh", {"-c", "sleep 0.3; echo late"}, 0, true, "late\n", 0},
      {"output closed, program lives on", "/bin/sh", {"-c", "exec >&-; exec sleep 1000"}, 0, true, "", -1},
  };
  for (const simple_case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_simple receiver;
    std::future<int> result = std::async(std::launch::async, [&] {
      return daemon_impl::run_simple_proc(receiver, c.executable, c.arguments, c.read_timeout_seconds);
    });
    if (c.drive_clock) {
      control_testing::advance_until_ended(clock,
                                           [&](auto step) { return result.wait_for(step) == std::future_status::ready; });
    }
    ASSERT_EQ(result.wait_for(k_bound), std::future_status::ready);

    EXPECT_EQ(result.get(), c.exit_code);
    EXPECT_EQ(receiver.outputs, c.output);
    EXPECT_EQ(receiver.exit_codes, std::vector<int>{c.exit_code});
    ASSERT_EQ(receiver.pids.size(), 1u);
    EXPECT_FALSE(alive(receiver.pids[0])) << "the program is gone once the runner returned";
  }
}

}  // namespace
