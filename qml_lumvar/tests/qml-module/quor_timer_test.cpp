/*
 * Tests the counting of QuorTimer against a clock that the test sets by hand. The element's own
 * timer events still come in real time, but the seconds it counts come from g_now, so the test
 * moves g_now and then waits for one tick to see the effect. The steps form one continuous run on
 * one element, each starting from the state the previous one left.
 */
#include "qml_lumvar/qml-module/quor_timer.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <string>
#include <vector>

#include "../support/module_pages.h"
#include "../support/quor_state_pages.h"

namespace {

using module_pages::page;

// Seconds; the start value is arbitrary, as only differences are checked.
int64_t g_now = 1'700'000'000;
int64_t test_clock() { return g_now; }

// Counts the timer events an object receives: each is one tick.
class tick_counter : public QObject {
public:
  int ticks = 0;

protected:
  // Returning false passes the event on; returning true would swallow the tick and the timer would
  // never count.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Timer) ++ticks;
    return false;
  }
};

class QuorTimerElement : public ::testing::Test {
protected:
  // The element asks for the time through this pointer, so whole seconds pass without any
  // sleeping.
  QuorTimerElement() { lumvar_qml::g_wall_clock_seconds = test_clock; }
  ~QuorTimerElement() override {
    // Members are destroyed only after this body, so the page has to go explicitly before live
    // elements are counted.
    page_.destroy();
    module_pages::expect_no_live_elements();
  }

  QuorTimer* timer() const { return qobject_cast<QuorTimer*>(page_.get()); }
  // Waits until the element has ticked after this call.
  bool next_tick() {
    // Remembers the count first, so a tick that ran earlier does not satisfy the wait.
    const int seen = ticks_.ticks;
    return state_pages::turn_until([&] { return ticks_.ticks > seen; });
  }

  const bool started_ = (module_pages::start(), true);
  QQmlEngine engine_;
  // Built from engine_, which must therefore be declared above it.
  page page_{engine_,
             "QuorTimer { function go(off) { start(off) } function again() { start() } }\n"};
  tick_counter ticks_;
};

TEST_F(QuorTimerElement, CountsWallClockSecondsWhileRunning) {
  ASSERT_TRUE(timer());
  timer()->installEventFilter(&ticks_);
  QSignalSpy changes(timer(), &QuorTimer::sinceChanged);
  struct Step {
    const char* name;
    void (*act)(QuorTimer&, QObject&);
    int64_t advance;  // seconds the clock moves after act
    bool tick;        // a tick runs before the check
    int since;
    int changes;
    bool running;
  };
  // With T as the clock at the start, 90 becomes 91 at T+1 and 94 at T+4, with one change for the
  // three seconds. At T-1 nothing counts, and T+5 gives 95. Stopped until T+7, the timer resumes
  // at 97, because the paused seconds count as well. offset(10) then sets 10 silently, and a start
  // without argument begins at 0.
  const Step steps[] = {
      {"a new timer", [](QuorTimer&, QObject&) {}, 0, false, 0, 0, false},
      {"started from 90 in the page", [](QuorTimer&, QObject& p) { QMetaObject::invokeMethod(&p, "go", Q_ARG(QVariant, 90)); },
       0, true, 90, 0, true},
      {"the clock's next second", [](QuorTimer&, QObject&) {}, 1, true, 91, 1, true},
      {"several seconds in one tick", [](QuorTimer&, QObject&) {}, 3, true, 94, 2, true},
      {"a clock going back counts nothing", [](QuorTimer&, QObject&) {}, -5, true, 94, 2, true},
      {"until it passes the mark again", [](QuorTimer&, QObject&) {}, 6, true, 95, 3, true},
      {"stopped, the value stays", [](QuorTimer& t, QObject&) { t.stop(); }, 2, false, 95, 3, false},
      {"resumed, the stopped time counts", [](QuorTimer& t, QObject&) { t.setRunning(true); }, 0, true, 97, 4, true},
      {"an offset sets the value without a change", [](QuorTimer& t, QObject&) { t.offset(10); }, 0, true, 10, 4,
       true},
      {"paused through running", [](QuorTimer& t, QObject&) { t.setRunning(false); }, 1, false, 10, 4, false},
      {"started again without an argument", [](QuorTimer&, QObject& p) { QMetaObject::invokeMethod(&p, "again"); }, 2,
       true, 2, 5, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*timer(), *page_.get());
    // Moves after act, so a start in the same step takes the old time as its base and the advance
    // is counted from there.
    g_now += step.advance;
    if (step.tick) {
      ASSERT_TRUE(next_tick());
    }
    EXPECT_EQ(timer()->since(), step.since);
    EXPECT_EQ(changes.count(), step.changes);
    EXPECT_EQ(timer()->running(), step.running);
    EXPECT_EQ(timer()->property("running").toBool(), step.running);
  }
  // The signal carries the new value: 2 from the last step.
  EXPECT_EQ(changes.last().at(0).toInt(), 2);
}

}  // namespace
