/*
 * Checks how the activity watcher turns idle times into its active signal and into the delay
 * before its next look. The tests listen with a signal spy and turn the event loop, since even the
 * first look waits for it. The watcher's child timer is inspected for the delay and can be
 * restarted to bring a look forward. When the idle time cannot be read, the looks must stop with
 * one log line and no signal.
 */
#include "QtUtils/user_activity.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "support/qt_application.h"
#include "testing/log_catcher.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

constexpr int k_bound_ms = 30000;

// Answers the idle times given, one a reading, repeating the last; counts
// the readings.
struct scripted_idle {
  std::vector<long long> readings_ms;
  int reads = 0;

  qt_utils::UserActivity::idle_source source() {
    // Captures this, so the object must stay in place and outlive the watcher that calls the
    // function.
    return [this] {
      // The last index caps the position: with three readings, the fourth read takes min(3, 2) =
      // 2. The list must not be empty, or size() - 1 would wrap to a huge index.
      const size_t at = std::min(static_cast<size_t>(reads), readings_ms.size() - 1);
      ++reads;
      return readings_ms[at];
    };
  }
};

// Turns the loop until done holds; false when it did not within the bound.
template <class Done>
bool turn_until(Done done) {
  QElapsedTimer waited;
  waited.start();
  // The condition is tested before the clock, so one that already holds succeeds without turning
  // the loop.
  while (!done()) {
    if (waited.elapsed() > k_bound_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QTimer* timer_of(qt_utils::UserActivity& watcher) { return watcher.findChild<QTimer*>(); }

TEST(UserActivity, EachLookEmitsTheStateAndSetsTheNextLook) {
  struct Case {
    const char* name;
    int limit_s;
    long long idle_ms;
    bool active;
    int next_ms;  // 0: no next look
  };
  // The expected delay is the time left to the limit, held between 1000 and 60000 ms: 300 s less
  // 10 s leaves 290 s, cut to 60000; 300 s less 299.9 s leaves 100 ms, raised to 1000. A limit of
  // zero or below reports active without reading the idle time or leaving the timer running.
  const Case cases[] = {
      {"idle 10 s of 300", 300, 10000, true, 60000},
      {"idle 290 s of 300", 300, 290000, true, 10000},
      {"idle 299.9 s of 300", 300, 299900, true, 1000},
      {"idle 300 s of 300", 300, 300000, false, 1000},
      {"idle far beyond", 300, 86400000, false, 1000},
      {"idle 0", 30, 0, true, 30000},
      {"limit 0", 0, 999999, true, 0},
      {"negative limit", -5, 999999, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_idle idle{{c.idle_ms}};
    qt_utils::UserActivity watcher(c.limit_s, qt_utils::UserActivity::Advanced(), idle.source());
    QSignalSpy active(&watcher, &qt_utils::UserActivity::active);
    // The first look waits for the loop.
    EXPECT_EQ(idle.reads, 0);
    ASSERT_TRUE(active.wait(k_bound_ms));
    ASSERT_EQ(active.count(), 1);
    EXPECT_EQ(active[0][0].toBool(), c.active);
    EXPECT_EQ(idle.reads, c.limit_s > 0 ? 1 : 0);
    QTimer* timer = timer_of(watcher);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->isActive(), c.next_ms != 0);
    if (c.next_ms != 0) {
      EXPECT_EQ(timer->interval(), c.next_ms);
    }
  }
}

TEST(UserActivity, TheTimerLooksAgainAndEveryLookEmitsChangedOrNot) {
  scripted_idle idle{{300000, 301000, 2000}};
  qt_utils::UserActivity watcher(300, qt_utils::UserActivity::Advanced(), idle.source());
  QSignalSpy active(&watcher, &qt_utils::UserActivity::active);
  ASSERT_TRUE(active.wait(k_bound_ms));
  QTimer* timer = timer_of(watcher);
  ASSERT_NE(timer, nullptr);
  // The first wait used up 300000; these two looks take 301000, still beyond the limit, and 2000.
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected);
    // The next look, brought forward: the timer's own timeout drives it.
    timer->start(0);
    ASSERT_TRUE(active.wait(k_bound_ms));
  }
  ASSERT_EQ(active.count(), 3);
  EXPECT_FALSE(active[0][0].toBool());
  EXPECT_FALSE(active[1][0].toBool());
  EXPECT_TRUE(active[2][0].toBool());
  // Active again: the next look when the limit could be reached, at the
  // latest after a minute.
  EXPECT_EQ(timer->interval(), 60000);
}

TEST(UserActivity, AnUnreadableIdleTimeStopsTheLooksWithOneLogLine) {
  int reads = 0;
  vexa_testing::log_catcher log({"user_activity:"});
  qt_utils::UserActivity watcher(300, qt_utils::UserActivity::Advanced(), [&reads]() -> long long {
    ++reads;
    throw vexa::exception("no X display");
  });
  QSignalSpy active(&watcher, &qt_utils::UserActivity::active);
  // The signal would have followed the reading at once.
  ASSERT_TRUE(turn_until([&reads] { return reads == 1; }));
  EXPECT_EQ(active.count(), 0);
  EXPECT_FALSE(timer_of(watcher)->isActive());
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"user_activity: no idle time, not watching: no X display"}));
}

TEST(UserActivity, TheDefaultSourceIsTheXDisplays) {
  const char* before = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer from getenv; afterwards that pointer serves
  // only as a null test, telling an unset variable from an empty one.
  const std::string saved = before ? before : "";
  // A display number no server has.
  setenv("DISPLAY", "unix:99999", 1);
  vexa_testing::log_catcher log({"user_activity:"});
  {
    qt_utils::UserActivity watcher(300, qt_utils::UserActivity::Advanced());
    QSignalSpy active(&watcher, &qt_utils::UserActivity::active);
    // No read counter exists for the default source, so the log line marks that the look has
    // happened.
    ASSERT_TRUE(turn_until([&log] { return !log.snapshot().empty(); }));
    EXPECT_EQ(active.count(), 0);
    EXPECT_FALSE(timer_of(watcher)->isActive());
  }
  if (before)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"user_activity: no idle time, not watching: no X display"}));
}

}  // namespace
