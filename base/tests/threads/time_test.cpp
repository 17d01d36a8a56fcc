#include "base/threads/time.h"

#include <gtest/gtest.h>

#include "base/core/exception.h"

namespace {

TEST(Time, SecondConversionsTruncateTowardZero) {
  struct Case {
    int64_t ms, seconds;
  };
  const Case cases[] = {{-1500, -1}, {1999, 1}, {0, 0}, {-999, 0}, {1000, 1}};
  for (const auto& c : cases) EXPECT_EQ(vexa::to_time_t(c.ms), c.seconds) << c.ms;
  EXPECT_EQ(vexa::to_timer_t(3), 3000);
  EXPECT_EQ(vexa::get_ms_from_ns(1999999), 1);
  EXPECT_EQ(vexa::get_ns(timespec{2, 5}), 2000000005);
}

TEST(Time, AddMsCarriesIntoSeconds) {
  struct Case {
    timespec start;
    int64_t ms;
    timespec expected;
  };
  const Case cases[] = {
      {{10, 600000000}, 1500, {12, 100000000}},
      {{0, 999999999}, 1, {1, 999999}},
      {{5, 0}, 0, {5, 0}},
      {{0, 0}, 86400000, {86400, 0}},
  };
  for (const auto& c : cases) {
    timespec ts = c.start;
    vexa::add_ms(ts, c.ms);
    EXPECT_EQ(ts.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(ts.tv_nsec, c.expected.tv_nsec);
  }
}

TEST(Time, RelativeTimeStartsNearZeroAndNeverDecreases) {
  vexa::init_unixtime();
  EXPECT_TRUE(vexa::g_has_monotonic);
  vexa::init_timer();
  int64_t previous = vexa::relative_time();
  EXPECT_GE(previous, 0);
  EXPECT_LT(previous, 1000);
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = vexa::relative_time();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(Time, TickModeCountsFromZero) {
  const bool had_monotonic = vexa::g_has_monotonic;
  vexa::g_has_monotonic = false;
  vexa::init_timer();
  const int64_t first = vexa::relative_time();
  EXPECT_GE(first, 0);
  EXPECT_LE(first, 1000 / sysconf(_SC_CLK_TCK));
  EXPECT_GE(vexa::relative_time(), first);
  vexa::g_has_monotonic = had_monotonic;
  vexa::init_timer();
}

TEST(Time, AbsoluteTimeIsTheWallClock) {
  const int64_t before = int64_t(time(nullptr)) * 1000;
  const int64_t now = vexa::absolute_time();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2000);
  EXPECT_EQ(vexa::absolute_time_t(), vexa::to_time_t(vexa::absolute_time()));
}

int64_t fixed_relative() { return 123456; }
int64_t fixed_absolute() { return 777; }

TEST(Time, HooksReplaceTheClocks) {
  vexa::x_relative_time = fixed_relative;
  vexa::x_absolute_time = fixed_absolute;
  vexa::x_absolute_system_time = fixed_absolute;
  EXPECT_EQ(vexa::relative_time(), 123456);
  EXPECT_EQ(vexa::relative_time_t(), 123);
  EXPECT_EQ(vexa::absolute_time(), 777);
  EXPECT_EQ(vexa::absolute_system_time(), 777);
  vexa::x_relative_time = nullptr;
  vexa::x_absolute_time = nullptr;
  vexa::x_absolute_system_time = nullptr;
  EXPECT_LT(vexa::relative_time(), 123456);
}

}  // namespace
