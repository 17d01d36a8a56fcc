/*
 * Checks the region class as its callers use it, with rectangles given by position and size.
 * Regions are built by adding rectangles, changed by subtracting, intersecting or moving, and read
 * back as extents, as box counts or as an ordered list that may be cut into slices. Much of the
 * attention goes to the edges: width 0 is kept as a box while negative sizes count as empty, an
 * empty region reports extents of zero, and coordinates close to the 32-bit limit must not wrap.
 */
#include "vskr/frames/region.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "testing/support.h"

namespace vexa_abi {
// gtest finds this through the namespace of its argument, which is why it stands in the namespace
// of Rect and not in the unnamed one below.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}
}  // namespace vexa_abi

namespace {

using vexa_abi::Rect;
using vskr::Region;

Region region_of(const std::vector<Rect>& rects) {
  Region r;
  for (const Rect& rect : rects) r.add_rect(rect);
  return r;
}

TEST(Region, GetRectanglesOrderAndSlicing) {
  // Two bands: two boxes on top, one below.
  const std::vector<Rect> two_bands = {{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 20, 10, 10}};
  // The error stays null unless a case sets it, so only the case that names a text is expected to
  // throw.
  struct Case {
    const char* name;
    std::vector<Rect> region;
    bool left_to_right, top_down;
    int32_t max_area;
    std::vector<Rect> expected;
    const char* error = nullptr;
  };
  // The two directions work apart from each other: bottom up reverses the bands, right to left
  // reverses the boxes within each band. A slice has max_area / width full rows: 50 / 10 gives 5,
  // so 12 rows become 5, 5 and 2. With an area of 9 the quotient is 0 and the box stays whole.
  const Case cases[] = {
      {"top down, right to left",
       {{0, 0, 10, 10}, {20, 0, 10, 10}},
       false,
       true,
       0,
       {{20, 0, 10, 10}, {0, 0, 10, 10}}},
      {"top down, left to right",
       two_bands,
       true,
       true,
       0,
       {{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 20, 10, 10}}},
      {"bottom up, left to right",
       two_bands,
       true,
       false,
       0,
       {{0, 20, 10, 10}, {0, 0, 10, 10}, {20, 0, 10, 10}}},
      {"bottom up, right to left",
       two_bands,
       false,
       false,
       0,
       {{0, 20, 10, 10}, {20, 0, 10, 10}, {0, 0, 10, 10}}},
      {"slices of area 50 from a 10x12 box", {{0, 0, 10, 12}}, true, true, 50, {{0, 0, 10, 5}, {0, 5, 10, 5}, {0, 10, 10, 2}}},
      {"an area below one row keeps the box whole", {{0, 0, 10, 12}}, true, true, 9, {{0, 0, 10, 12}}},
      {"a negative area keeps the box whole", {{0, 0, 10, 12}}, true, true, -50, {{0, 0, 10, 12}}},
      {"slices go with the box order",
       {{0, 0, 10, 4}, {20, 0, 10, 4}},
       false,
       true,
       20,
       {{20, 0, 10, 2}, {20, 2, 10, 2}, {0, 0, 10, 2}, {0, 2, 10, 2}}},
      // Kept as a box of its own, which has no width to slice by.
      {"a box of width 0", {{0, 0, 0, 10}}, true, true, 0, {}, "div by zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Region r = region_of(c.region);
    // The list starts with an unrelated entry, which shows that the result replaces the content
    // and is not appended to it.
    std::vector<Rect> list = {{1, 2, 3, 4}};
    if (c.error) {
      // The exception comes even though max_area is 0, so asking for whole boxes does not avoid
      // the division by the width.
      EXPECT_EQ(vexa_testing::thrown_text([&] { r.get_rectangles(list, c.left_to_right, c.top_down, c.max_area); }),
                c.error);
      continue;
    }
    EXPECT_TRUE(r.get_rectangles(list, c.left_to_right, c.top_down, c.max_area));
    EXPECT_EQ(list, c.expected);
  }
}

TEST(Region, GetRectanglesOfAnEmptyRegionClearsTheList) {
  std::vector<Rect> list = {{1, 2, 3, 4}};
  // The return value tells whether there is anything in the list, and old entries are removed even
  // when there is not.
  EXPECT_FALSE(Region().get_rectangles(list, true, true, 0));
  EXPECT_TRUE(list.empty());
}

TEST(Region, AZeroWidthRectangleIsKeptAsABoxOfItsOwn) {
  // A box without width covers no pixel, yet the region counts as not empty. Code that takes a
  // non-empty region to have some area would be wrong here.
  Region r(Rect{0, 0, 0, 10});
  ASSERT_EQ(r.box_count(), 1);
  EXPECT_TRUE(r.is_not_empty());
  EXPECT_EQ(r.extents(), (Rect{0, 0, 0, 10}));
  // Beside a box of the same band it stays apart, as nothing touches it.
  r.add_rect({5, 0, 5, 10});
  // ASSERT, because the next line reads from the box array.
  ASSERT_EQ(r.box_count(), 2);
  EXPECT_EQ(r.bands().boxes[0].x2, 0);
}

TEST(Region, NegativeSizesAreEmpty) {
  Region r(Rect{0, 0, 10, 10});
  const Region before = r;
  // Unlike a width of 0, a negative width or height adds nothing, and the region stays equal to
  // its copy.
  r.add_rect({50, 50, -1, 10});
  r.add_rect({50, 50, 10, -1});
  EXPECT_TRUE(r == before);
  EXPECT_FALSE(Region(Rect{0, 0, -1, 5}).is_not_empty());

  // Intersecting with an empty rectangle leaves nothing, so the former extents must go as well.
  r.intersect(Rect{0, 0, 10, -1});
  EXPECT_FALSE(r.is_not_empty());
  EXPECT_EQ(r.extents(), (Rect{0, 0, 0, 0}));
}

TEST(Region, ExtentsOfAnEmptyRegionAreZero) {
  Region r;
  EXPECT_EQ(r.extents(), (Rect{0, 0, 0, 0}));
  // Also when it was moved: an empty region has no place.
  r.translate(5, 7);
  EXPECT_EQ(r.extents(), (Rect{0, 0, 0, 0}));
  r.add_rect({5, 5, 10, 10});
  // The region had a place before the subtraction emptied it, and its extents must not keep that
  // place.
  r.subtract(Region(Rect{0, 0, 20, 20}));
  EXPECT_EQ(r.extents(), (Rect{0, 0, 0, 0}));
}

TEST(Region, Overlaps) {
  // A ring: 0..30 square without 10..20.
  Region r(Rect{0, 0, 30, 30});
  r.subtract(Region(Rect{10, 10, 10, 10}));
  struct Case {
    const char* name;
    Rect rect;
    bool expected;
  };
  // Right and bottom edges are exclusive: x = 30 and y = 30 are the first column and row outside.
  // A rectangle in the hole lies within the extents and still does not overlap, so the bands have
  // to be consulted too.
  const Case cases[] = {
      {"inside", {1, 1, 5, 5}, true},
      {"partly inside", {25, 25, 10, 10}, true},
      {"covering the hole and the ring", {5, 5, 20, 20}, true},
      {"in the hole", {12, 12, 5, 5}, false},
      {"beside the extents", {30, 0, 5, 5}, false},
      {"below the last band", {0, 30, 30, 5}, false},
      {"negative width", {1, 1, -1, 5}, false},
      {"negative height", {1, 1, 5, -1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.overlaps(c.rect), c.expected);
  }
  EXPECT_FALSE(Region().overlaps({0, 0, 5, 5}));
}

TEST(Region, CopiesAreEqualAndIndependent) {
  const Region a = region_of({{0, 0, 10, 10}, {20, 0, 10, 10}});
  // The target already holds another box, so the assignment has to replace content and not only
  // fill an empty region.
  Region b(Rect{100, 100, 5, 5});
  b = a;
  EXPECT_TRUE(b == a);
  Region c(a);
  c.add_rect({0, 50, 5, 5});
  EXPECT_FALSE(c == a);
  // Adding to the copy has changed neither the box count nor the array that a uses.
  EXPECT_EQ(a.box_count(), 2);

  Region d(Rect{7, 7, 1, 1});
  d.swap(c);
  // After the swap d has the three boxes of c, and c has the single one of d.
  EXPECT_EQ(d.box_count(), 3);
  EXPECT_EQ(c.extents(), (Rect{7, 7, 1, 1}));

  Region e(std::move(d));
  EXPECT_EQ(e.box_count(), 3);
  // Only the receiving side is examined after each move.
  b = std::move(e);
  EXPECT_EQ(b.box_count(), 3);
}

TEST(Region, EqualityComparesTheBoxes) {
  EXPECT_TRUE(Region() == Region());
  // Two touching rectangles merge into one box, so regions built in different ways compare equal
  // when they cover the same pixels.
  EXPECT_TRUE(region_of({{0, 0, 10, 10}, {10, 0, 5, 10}}) == Region(Rect{0, 0, 15, 10}));
  EXPECT_FALSE(Region(Rect{0, 0, 10, 10}) == Region(Rect{0, 0, 10, 11}));
  EXPECT_FALSE(Region(Rect{0, 0, 10, 10}) == Region());
}

TEST(Region, RectanglesNearTheLimitDoNotWrap) {
  const int32_t big = 0x7fffffff;
  Region r(Rect{big - 5, 0, 10, 10});
  ASSERT_EQ(r.box_count(), 1);
  // The right edge is 2147483642 + 10 = 2147483652, more than 32 bits signed can hold. Box edges
  // are 64 bits wide, so it is stored as it is; wrapped, it would be negative and lie left of x1.
  EXPECT_EQ(r.bands().boxes[0].x2, int64_t{big} + 5);
  EXPECT_TRUE(r.overlaps({big - 1, 0, 1, 1}));
}

}  // namespace
