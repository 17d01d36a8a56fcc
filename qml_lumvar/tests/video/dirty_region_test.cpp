/*
 * Checks a region that gathers changed rectangles, from single adds, past the cap, to the state
 * that covers everything. Each test feeds its own region through add or set_whole and reads it
 * back. Rectangles are x, y, width, height, and the held ones keep the order in which they were
 * added.
 */
#include "qml_lumvar/video/dirty_region.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using rects = std::vector<vexa_abi::Rect>;

TEST(DirtyRegion, AddingKeepsDistinctRectanglesAndDropsEmptyAndContainedOnes) {
  struct Case {
    const char* name;
    rects added;
    rects held;
  };
  // An add is dropped when an earlier rectangle covers it, but a later, larger one does not evict
  // what is held, so held rectangles may overlap.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"empty and zero-sized ones", {{0, 0, -1, -1}, {5, 5, 0, 3}, {5, 5, 3, 0}}, {}},
      {"two apart", {{0, 0, 4, 4}, {10, 10, 2, 2}}, {{0, 0, 4, 4}, {10, 10, 2, 2}}},
      {"one inside an earlier one", {{0, 0, 4, 4}, {1, 1, 2, 2}, {0, 0, 4, 4}}, {{0, 0, 4, 4}}},
      {"an earlier one inside a later one stays", {{1, 1, 2, 2}, {0, 0, 4, 4}}, {{1, 1, 2, 2}, {0, 0, 4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirty_region region;
    for (const vexa_abi::Rect& r : c.added) region.add(r);
    EXPECT_EQ(region.rects(), c.held);
    EXPECT_EQ(region.empty(), c.held.empty());
    EXPECT_FALSE(region.whole());
  }
}

TEST(DirtyRegion, BeyondTheCapTheRectanglesBecomeTheirBoundingBox) {
  dirty_region region;
  for (int32_t i = 0; i < int32_t(dirty_region::k_max_rects); ++i) region.add({i * 10, i, 2, 2});
  EXPECT_EQ(region.rects().size(), dirty_region::k_max_rects);
  region.add({1000, 500, 1, 1});
  // The first rectangle gives the corner 0,0 and the last one ends at 1000 + 1 and 500 + 1.
  EXPECT_EQ(region.rects(), (rects{{0, 0, 1001, 501}}));
}

TEST(DirtyRegion, WholeAbsorbsEverythingUntilCleared) {
  dirty_region region;
  region.add({0, 0, 2, 2});
  dirty_region whole;
  whole.set_whole();
  region.add(whole);
  EXPECT_TRUE(region.whole());
  EXPECT_TRUE(region.rects().empty());
  region.add({5, 5, 1, 1});
  EXPECT_TRUE(region.rects().empty());
  EXPECT_TRUE(region.inside({64, 0, 64, 64}).whole());
  region.clear();
  EXPECT_TRUE(region.empty());
  EXPECT_FALSE(region.whole());
}

TEST(DirtyRegion, InsideClipsToTheAreaAndMovesToItsCorner) {
  dirty_region region;
  region.add({60, 10, 10, 4});   // across the left edge of the area
  region.add({100, 0, 5, 5});    // inside
  region.add({0, 0, 64, 64});    // left of it, touching its edge only
  region.add({64, 70, 10, 10});  // below it
  // The first covers x 60 to 70; 64 to 70 is left, so 6 wide at x 0. The second moves from x 100
  // to 36.
  EXPECT_EQ(region.inside({64, 0, 64, 64}).rects(), (rects{{0, 10, 6, 4}, {36, 0, 5, 5}}));
  EXPECT_TRUE(region.inside({200, 200, 10, 10}).empty());
}

}  // namespace
