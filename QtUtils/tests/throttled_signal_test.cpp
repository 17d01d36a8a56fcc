#include "QtUtils/throttled_signal.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include "support/qt_application.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

constexpr int k_interval_ms = 30;
constexpr int k_bound_ms = 30000;

// Runs the loop until a marker timer started now, three intervals long, has
// fired: by then every interval started before it has ended and what its end
// sent out has been delivered. Nothing here measures how long that took.
void run_past_the_interval() {
  QTimer marker;
  marker.setSingleShot(true);
  QSignalSpy fired(&marker, &QTimer::timeout);
  marker.start(3 * k_interval_ms);
  ASSERT_TRUE(fired.wait(k_bound_ms));
}

TEST(ThrottledSignal, BurstsGiveTheOutputsOfTheirMode) {
  struct Case {
    const char* name;
    bool delayed;
    bool drop_pending;
    int outputs_after_burst;
  };
  const Case cases[] = {
      {"delayed merges the burst into one", true, false, 1},
      {"delayed ignores drop_pending", true, true, 1},
      {"immediate: the first at once, one more at the end", false, false, 2},
      {"immediate dropping: the first only", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qt_utils::ThrottledSignal throttle(k_interval_ms, c.delayed, c.drop_pending);
    QSignalSpy out(&throttle, &qt_utils::ThrottledSignal::signal);
    for (int i = 0; i < 5; ++i) throttle.emitSignal();
    // Nothing goes out inside the caller's own turn of the loop.
    EXPECT_EQ(out.count(), 0);
    run_past_the_interval();
    EXPECT_EQ(out.count(), c.outputs_after_burst);

    // Once the interval is over, a new input starts a new one.
    throttle.emitSignal();
    run_past_the_interval();
    EXPECT_EQ(out.count(), c.outputs_after_burst + 1);
  }
}

TEST(ThrottledSignal, ImmediateModeSendsTheFirstInputBeforeTheIntervalEnds) {
  qt_utils::ThrottledSignal throttle(60000, false, false);
  QSignalSpy out(&throttle, &qt_utils::ThrottledSignal::signal);
  throttle.emitSignal();
  throttle.emitSignal();
  ASSERT_TRUE(out.wait(k_bound_ms));
  EXPECT_EQ(out.count(), 1);
}

TEST(ThrottledSignal, ConnectsInputAndOutputBySignature) {
  qt_utils::ThrottledSignal throttle(k_interval_ms, true, false);
  qt_utils::ThrottledSignal receiver(k_interval_ms, false, false);
  QTimer source;
  source.setSingleShot(true);
  throttle.connectInput(&source, SIGNAL(timeout()));
  throttle.connectOutput(&receiver, SLOT(emitSignal()));
  QSignalSpy out(&receiver, &qt_utils::ThrottledSignal::signal);
  source.start(0);
  ASSERT_TRUE(out.wait(k_bound_ms));
  EXPECT_EQ(out.count(), 1);
}

}  // namespace
