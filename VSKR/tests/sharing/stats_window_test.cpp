#include "vskr/sharing/stats_window.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Reading {
  uint64_t count;
  uint64_t sum;
  uint64_t max;
};

Reading read(vskr::stats_window& window, uint64_t now) {
  window.advance(now);
  return {window.count(), window.sum(), window.max()};
}

TEST(StatsWindow, SamplesLeaveTheWindowWithTheirBucket) {
  struct Case {
    const char* name;
    uint64_t read_at;
    Reading expected;
  };
  // 7 at 0 ms and 5 at 1100 ms, in 200 ms buckets.
  const Case cases[] = {
      {"both inside", 1100, {2, 12, 7}},
      {"the first bucket's last moment", 1999, {2, 12, 7}},
      {"the first bucket has left", 2000, {1, 5, 5}},
      {"long after the first", 2200, {1, 5, 5}},
      {"the second bucket's last moment", 2999, {1, 5, 5}},
      {"both have left", 3000, {0, 0, 0}},
      {"more than ten buckets later", 50000, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::stats_window window(200);
    window.add(7, 0);
    window.add(5, 1100);
    const Reading r = read(window, c.read_at);
    EXPECT_EQ(r.count, c.expected.count);
    EXPECT_EQ(r.sum, c.expected.sum);
    EXPECT_EQ(r.max, c.expected.max);
  }
}

TEST(StatsWindow, MaximumFallsBackToTheLargestRemainingBucket) {
  vskr::stats_window window(200);
  window.add(3, 0);
  window.add(90, 400);
  window.add(20, 800);
  window.add(4, 800);
  EXPECT_EQ(read(window, 1000).max, 90u);
  EXPECT_EQ(read(window, 2200).max, 90u) << "the bucket of 3 left, not the one of 90";
  EXPECT_EQ(read(window, 2400).max, 20u);
  EXPECT_EQ(read(window, 2800).max, 0u);
  window.add(1, 2800);
  EXPECT_EQ(read(window, 2800).max, 1u);
}

TEST(StatsWindow, ClockGoingBackEmptiesTheWindow) {
  vskr::stats_window window(200);
  window.add(8, 10000);
  window.add(2, 9000);
  const Reading r = read(window, 9000);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.sum, 2u);
  EXPECT_EQ(r.max, 2u);
}

TEST(StatsWindow, AverageIsZeroWithoutSamples) {
  vskr::stats_window window(200);
  EXPECT_EQ(window.average(), 0u);
  window.add(10, 100);
  window.add(5, 300);
  EXPECT_EQ(window.average(), 7u);
}

// The sharing side's 60-second window of 6000 ms buckets.
TEST(StatsWindow, WiderBucketsHoldSixtySeconds) {
  vskr::stats_window window(6000);
  window.add(1, 1000);
  EXPECT_EQ(read(window, 59999).count, 1u);
  EXPECT_EQ(read(window, 60000).count, 0u);
}

}  // namespace
