#include "qml_lumvar/app/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "qml_lumvar/app/gui_executor.h"
#include "testing/manual_clock.h"

namespace {

constexpr int k_killed = 77;  // the child's code when the watchdog stopped it

// Waits for done() on the real clock within a generous bound; a child
// whose condition never comes ends with 3, which no case expects.
template <class F>
void await(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "condition not reached\n");
      _exit(3);
    }
    std::this_thread::yield();
  }
}

// Holds the GUI thread inside a runnable until released.
class gui_hold {
public:
  void hold() {
    qt_gui_executor(false).execute(vexa::runnable_of([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

struct Case {
  const char* name;
  int free_before_s;  // the GUI thread runs the heartbeats this long first
  int held_s;         // then it is held this long
  int free_after_s;   // then it is free again this long
  bool killed;
};

// The child: the program's executor and watchdog on a manual clock that a
// driver thread moves in heartbeat steps, waking the check after each step
// and waiting for it to wait again, so that every decision of the check
// sees the clock the driver set. The GUI thread's free steps wait for
// their heartbeat to have run before the clock moves on.
[[noreturn]] void run_child(const Case& c) {
  // The parent reads the child's log on its stderr.
  vexa::errlog::set_log_filter([](const char* text, int length) {
    std::fprintf(stderr, "%.*s\n", length, text);
    return 0;
  });
  vexa::x_drop_dead = [] {
    vexa::errlog::flush_quietly();
    _exit(k_killed);
  };
  int argc = 1;
  char name[] = "watchdog_child";
  char* argv[] = {name, nullptr};
  vexa_testing::manual_clock clock;
  QCoreApplication app(argc, argv);
  init_executor();
  lumvar_qml::watchdog* dog = lumvar_qml::process_watchdog();
  gui_hold gui;
  std::thread driver([&] {
    await([&] { return dog->waits() > 0; });
    const int step_s = lumvar_qml::watchdog::heartbeat_ms / 1000;
    auto step = [&](bool gui_free) {
      const uint32_t beats = dog->beats();
      const int waits = dog->waits();
      clock.advance(lumvar_qml::watchdog::heartbeat_ms);
      if (gui_free) await([&] { return dog->beats() > beats; });
      dog->wake();
      await([&] { return dog->waits() > waits; });
    };
    for (int s = 0; s < c.free_before_s; s += step_s) step(true);
    gui.hold();
    for (int s = 0; s < c.held_s; s += step_s) step(false);
    gui.release();
    for (int s = 0; s < c.free_after_s; s += step_s) step(true);
    vexa::errlog::flush_quietly();
    _exit(0);
  });
  app.exec();
  _exit(4);
}

TEST(Watchdog, EndsTheProcessOnlyWhenTheGuiThreadStandsStillForAWholeCheck) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const int check_s = lumvar_qml::watchdog::check_ms / 1000;
  const Case cases[] = {
      {"held beyond two checks", 60, 255, 0, true},
      {"held for a whole check from the start", 0, 135, 0, true},
      {"held 60 s, then free for ten checks", 0, 60, 10 * check_s, false},
      {"held 100 s mid-way, then free", 15, 100, 3 * check_s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.killed)
      EXPECT_EXIT(run_child(c), testing::ExitedWithCode(k_killed), "watchdog: killed your process");
    else
      EXPECT_EXIT(run_child(c), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
