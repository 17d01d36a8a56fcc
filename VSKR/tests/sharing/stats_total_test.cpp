#include "vskr/sharing/stats_total.h"

#include <gtest/gtest.h>

namespace {

TEST(StatsTotal, AveragesEverySampleSinceItWasMadeBesideTheMinuteWindow) {
  vskr::stats_total t;
  EXPECT_EQ(t.average(), -1.0);
  t.add(3, 600000);
  t.add(4, 700000);
  EXPECT_EQ(t.average(), 3.5);
  // The first sample left the 60-second window; the totals keep it.
  EXPECT_EQ(t.window.count(), 1u);
  EXPECT_EQ(t.window.sum(), 4u);
}

}  // namespace
