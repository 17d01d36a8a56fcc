#include "vskr/stats_window.h"

#include <gtest/gtest.h>

namespace {

struct totals {
  uint64_t count;
  uint64_t sum;
  uint64_t max;
};

void expect(const vskr::stats_window& w, const totals& t) {
  EXPECT_EQ(w.count(), t.count);
  EXPECT_EQ(w.sum(), t.sum);
  EXPECT_EQ(w.max(), t.max);
}

TEST(StatsWindow, SamplesLeaveTheWindowBucketByBucket) {
  vskr::stats_window w;
  w.add(5, 0);
  w.add(7, 6000);
  w.add(3, 6001);
  expect(w, {3, 15, 7});
  // Ten buckets on, the first one falls out; the maximum was not in it.
  w.advance(60000);
  expect(w, {2, 10, 7});
  // The bucket that held the maximum goes: it is looked for again.
  w.add(2, 62000);
  w.advance(66000);
  expect(w, {1, 2, 2});
}

TEST(StatsWindow, ALongGapOrAClockGoingBackClearsEverything) {
  struct Case {
    const char* name;
    uint64_t later;
  };
  const Case cases[] = {{"eleven buckets on", 600000 + 66000}, {"back", 500000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::stats_window w;
    w.add(9, 600000);
    w.add(4, c.later);
    expect(w, {1, 4, 4});
  }
}

TEST(StatsTotal, AveragesEverySampleSinceItWasMade) {
  vskr::stats_total t;
  EXPECT_EQ(t.average(), -1.0);
  t.add(3, 0);
  t.add(4, 900000);
  EXPECT_EQ(t.average(), 3.5);
  EXPECT_EQ(t.window.count(), 1u);
}

}  // namespace
