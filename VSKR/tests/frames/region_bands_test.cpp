// The band algebra, by its own examples and by random rectangle sets held
// against a pixel set and against pixman, which keeps the same banded form
// and so must give the same boxes in the same order.

#include <gtest/gtest.h>
#include <pixman.h>

#include <bitset>
#include <cstdint>
#include <random>
#include <vector>

#include "vskr/frames/region.h"
#include "vskr/frames/region_bands.h"

namespace {

using vskr::band_box;
using vskr::band_region;
using vskr::rect_in_result;
using vskr::Region;

// A box by its corners, where x2 and y2 are the first column and row outside it. The defaulted
// comparison lets whole lists be compared, order included.
struct Box {
  int64_t x1, y1, x2, y2;
  friend bool operator==(const Box&, const Box&) = default;
};

// Lets gtest print the corners when a comparison of boxes fails.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x1 << "," << b.y1 << ")-(" << b.x2 << "," << b.y2 << ")";
}

// Copies the first count entries only; the array may have room for more, which is what size tells.
std::vector<Box> boxes_of(const band_region& r) {
  std::vector<Box> out;
  for (int64_t i = 0; i < r.count; ++i) out.push_back({r.boxes[i].x1, r.boxes[i].y1, r.boxes[i].x2, r.boxes[i].y2});
  return out;
}

std::vector<Box> boxes_of(const Region& r) { return boxes_of(r.bands()); }

// add_rect takes a position and a size, so the corners are turned back into widths and heights.
// Each rectangle is united with those before it, so the input may overlap and come in any order.
Region region_of(const std::vector<Box>& boxes) {
  Region r;
  for (const Box& b : boxes) {
    r.add_rect({static_cast<int32_t>(b.x1), static_cast<int32_t>(b.y1), static_cast<int32_t>(b.x2 - b.x1),
                static_cast<int32_t>(b.y2 - b.y1)});
  }
  return r;
}

enum class op { unite, intersect, subtract };

// Changes r in place. The argument may be r itself, and the random test below makes use of that.
void apply(Region& r, op o, const Region& other) {
  switch (o) {
    case op::unite: r.add(other); break;
    case op::intersect: r.intersect(other); break;
    case op::subtract: r.subtract(other); break;
  }
}

TEST(RegionBands, CombiningExamples) {
  struct Case {
    const char* name;
    std::vector<Box> a, b;
    op o;
    std::vector<Box> expected;
  };
  // Expected boxes are listed by band from top to bottom, and from left to right within a band. In
  // the overlapping case rows 0 to 4 belong to the first box alone, rows 5 to 9 to both, which
  // join into 0 to 15, and rows 10 to 14 to the second alone.
  const Case cases[] = {
      {"boxes touching in one band merge", {{0, 0, 10, 10}}, {{10, 0, 20, 10}}, op::unite, {{0, 0, 20, 10}}},
      {"bands meeting vertically merge", {{0, 0, 10, 10}}, {{0, 10, 10, 20}}, op::unite, {{0, 0, 10, 20}}},
      {"overlapping boxes give three bands",
       {{0, 0, 10, 10}},
       {{5, 5, 15, 15}},
       op::unite,
       {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
      {"a hole gives four boxes",
       {{0, 0, 10, 10}},
       {{3, 3, 6, 6}},
       op::subtract,
       {{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}}},
      {"a band of the minuend below the subtrahend stays",
       {{0, 0, 10, 10}, {0, 20, 10, 30}},
       {{0, 0, 10, 10}},
       op::subtract,
       {{0, 20, 10, 30}}},
      {"the intersection cuts both bands",
       {{0, 0, 10, 10}, {20, 0, 30, 10}},
       {{5, 5, 25, 15}},
       op::intersect,
       {{5, 5, 10, 10}, {20, 5, 25, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region r = region_of(c.a);
    apply(r, c.o, region_of(c.b));
    EXPECT_EQ(boxes_of(r), c.expected);
  }
}

TEST(RegionBands, DisjointIntersectionIsEmptyAndKeepsItsArray) {
  Region a = region_of({{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 20, 10, 30}});
  // Taken before the operation, so the check below shows that the array is neither replaced nor
  // shrunk.
  const int64_t size = a.bands().size;
  // The other region lies wholly outside the extents. The count drops to 0 while the array stays,
  // unlike the empty result of the subtraction in the next test, which ends up with an array of
  // four.
  a.intersect(region_of({{100, 100, 110, 110}}));
  EXPECT_EQ(a.bands().count, 0);
  EXPECT_EQ(a.bands().size, size);
  EXPECT_EQ(a.extents(), (vexa_abi::Rect{0, 0, 0, 0}));
}

TEST(RegionBands, ResultArraysShrinkToTheirBoxes) {
  // Eight boxes give the walk an array of 32; one box left is under a
  // quarter of it, so the array shrinks to exactly one box.
  std::vector<Box> comb;
  // Boxes 10 wide at every 20 leave gaps of 10, so no two touch and all eight stay separate in one
  // band.
  for (int i = 0; i < 8; ++i) comb.push_back({i * 20, 0, i * 20 + 10, 10});
  Region a = region_of(comb);
  ASSERT_EQ(a.bands().count, 8);
  // This lies inside the extents and cuts only the first box of the comb, which leaves the box 0
  // to 5.
  a.intersect(region_of({{0, 0, 5, 5}}));
  EXPECT_EQ(a.bands().count, 1);
  EXPECT_EQ(a.bands().size, 1);

  // An empty result gets a fresh array of four.
  Region b = region_of(comb);
  // The comb ends at x = 150, so a box up to 200 covers all of it and nothing is left.
  b.subtract(region_of({{0, 0, 200, 10}}));
  EXPECT_EQ(b.bands().count, 0);
  EXPECT_EQ(b.bands().size, 4);
}

TEST(RegionBands, UnionWithACoveringBoxIsACopyWithoutAWalk) {
  // A walk would give its output a new array; the copy keeps out's array.
  Region inner = region_of({{10, 10, 20, 20}, {30, 10, 40, 20}, {10, 30, 20, 40}});
  // Three boxes in two bands. The address is kept for comparison only; nothing is read through it
  // after the union.
  const int64_t size = inner.bands().size;
  const band_box* array = inner.bands().boxes;
  inner.add(region_of({{0, 0, 50, 50}}));
  EXPECT_EQ(boxes_of(inner), (std::vector<Box>{{0, 0, 50, 50}}));
  // One box is left where there were three, yet the size stays: this path does not shrink the
  // array.
  EXPECT_EQ(inner.bands().size, size);
  EXPECT_EQ(inner.bands().boxes, array);
}

TEST(RegionBands, RectInExamples) {
  // A frame with a hole: 0..30 square minus 10..20.
  Region r = region_of({{0, 0, 30, 30}});
  // The region now has three bands: 0 to 30 whole, then 0 to 10 and 20 to 30 beside the hole, then
  // 0 to 30 whole again.
  r.subtract(region_of({{10, 10, 20, 20}}));
  struct Case {
    const char* name;
    int32_t x, y, w, h;
    rect_in_result expected;
  };
  // The left column crosses all three bands and still counts as in, though no single box holds it.
  // With 11 rows the first case reaches row 10, where columns 10 to 19 are missing, so it is only
  // part. Edges are exclusive: a rectangle starting at x = 30 is out.
  const Case cases[] = {
      {"inside one box", 1, 1, 5, 5, rect_in_result::in},
      {"reaching one row into the band of the hole", 0, 0, 30, 11, rect_in_result::part},
      {"the whole left column", 0, 0, 10, 30, rect_in_result::in},
      {"straddling the outer edge", 25, 25, 10, 10, rect_in_result::part},
      {"in the hole", 12, 12, 5, 5, rect_in_result::out},
      {"outside the extents", 40, 0, 5, 5, rect_in_result::out},
      {"touching the right edge from outside", 30, 0, 5, 5, rect_in_result::out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(band_region_rect_in(&r.bands(), c.x, c.y, c.w, c.h), c.expected);
  }
}

TEST(RegionBands, OffsetAndBackRestoresTheRegion) {
  // The second box is taller than the first, so the region is stored as two bands, rows 4 to 11
  // with both boxes and rows 12 to 29 with one. Moving has to shift every stored box and the
  // extents.
  Region r = region_of({{3, 4, 10, 12}, {20, 4, 25, 30}});
  const Region before = r;
  r.translate(-3, -4);
  EXPECT_EQ(r.extents(), (vexa_abi::Rect{0, 0, 22, 26}));
  r.translate(3, 4);
  // The equality operator and the box lists are both checked, so a fault in the operator cannot
  // hide a wrong box.
  EXPECT_TRUE(r == before);
  EXPECT_EQ(boxes_of(r), boxes_of(before));
}

// ---- random sets against a pixel set and pixman ----

constexpr int grid = 128;
using pixels = std::bitset<grid * grid>;

// Draws the random input. The C++ standard fixes the output of mt19937, and a plain remainder is
// used in place of a library distribution, whose results may differ between implementations, so a
// seed gives the same sets everywhere.
struct random_sets {
  explicit random_sets(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return rng() % n; }
  // w and h at least 1; everything stays inside the pixel grid.
  Box rect() {
    const int64_t x = below(64), y = below(64);
    // The largest edge is 63 + 1 + 23 = 87, well inside the grid of 128. Initialisers in braces
    // are evaluated from left to right, so the width is drawn before the height with every
    // compiler.
    return {x, y, x + 1 + below(24), y + 1 + below(24)};
  }
  std::vector<Box> set() {
    // Between 0 and 8 rectangles, so empty regions are among the inputs too.
    std::vector<Box> out(below(9));
    for (Box& b : out) b = rect();
    return out;
  }
  std::mt19937 rng;
};

// Owns one pixman region from init to fini. Copying is deleted because two owners would release
// the same box data twice.
struct pixman_region {
  pixman_region() { pixman_region32_init(&r); }
  // The default constructor runs first, since uniting needs an initialised region to start from.
  explicit pixman_region(const std::vector<Box>& boxes) : pixman_region() {
    for (const Box& b : boxes) {
      pixman_region32_union_rect(&r, &r, static_cast<int>(b.x1), static_cast<int>(b.y1),
                                 static_cast<unsigned>(b.x2 - b.x1), static_cast<unsigned>(b.y2 - b.y1));
    }
  }
  ~pixman_region() { pixman_region32_fini(&r); }
  pixman_region(const pixman_region&) = delete;
  pixman_region& operator=(const pixman_region&) = delete;

  std::vector<Box> boxes() {
    int n = 0;
    // The returned pointer refers to memory inside the region, so the boxes are copied out before
    // the region can change.
    const pixman_box32_t* b = pixman_region32_rectangles(&r, &n);
    std::vector<Box> out;
    for (int i = 0; i < n; ++i) out.push_back({b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    return out;
  }
  // The result goes back into r, which is also the first operand.
  void apply(op o, pixman_region& other) {
    switch (o) {
      case op::unite: pixman_region32_union(&r, &r, &other.r); break;
      case op::intersect: pixman_region32_intersect(&r, &r, &other.r); break;
      case op::subtract: pixman_region32_subtract(&r, &r, &other.r); break;
    }
  }
  pixman_region32_t r;
};

// Sets one bit per covered pixel; a pixel covered twice is set once. Boxes have to lie inside the
// grid: an x past its right edge would land in the next row, and an index past the end makes set
// throw.
pixels paint(const std::vector<Box>& boxes) {
  pixels p;
  for (const Box& b : boxes) {
    for (int64_t y = b.y1; y < b.y2; ++y) {
      for (int64_t x = b.x1; x < b.x2; ++x) p.set(y * grid + x);
    }
  }
  return p;
}

// The same three operations on pixel sets, where each is a single bitwise expression and bands
// play no part.
pixels apply(const pixels& a, op o, const pixels& b) {
  switch (o) {
    case op::unite: return a | b;
    case op::intersect: return a & b;
    case op::subtract: return a & ~b;
  }
  // Reached only by a value that is none of the three operations.
  return {};
}

// The banded form, checked on its own so that a fault shared with pixman
// would still show.
void expect_banded(const Region& r) {
  const std::vector<Box> b = boxes_of(r);
  int64_t area = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // A failed ASSERT leaves this function only. The caller goes on with its own comparisons, so
    // one fault may be reported more than once.
    ASSERT_LT(b[i].x1, b[i].x2) << b[i];
    ASSERT_LT(b[i].y1, b[i].y2) << b[i];
    // Adds up the box areas for the check after the loop: a pixel in two boxes counts twice here
    // but once in the painted set.
    area += (b[i].x2 - b[i].x1) * (b[i].y2 - b[i].y1);
    if (i == 0) continue;
    const Box& p = b[i - 1];
    // Boxes with the same top form one band. They must share their bottom as well, and a real gap
    // must separate them, because boxes that touch should have been merged into one.
    if (p.y1 == b[i].y1) {
      ASSERT_EQ(p.y2, b[i].y2) << p << " " << b[i];
      ASSERT_LT(p.x2, b[i].x1) << p << " " << b[i];
    } else {
      // The next band may begin right where the last one ends, but not above that row.
      ASSERT_LE(p.y2, b[i].y1) << p << " " << b[i];
    }
  }
  ASSERT_EQ(area, static_cast<int64_t>(paint(b).count())) << "boxes overlap";
  // Bands that meet must differ in their spans.
  std::vector<std::vector<Box>> bands;
  for (const Box& x : b) {
    // A new top edge starts a new band.
    if (bands.empty() || bands.back().front().y1 != x.y1) bands.emplace_back();
    bands.back().push_back(x);
  }
  for (size_t i = 1; i < bands.size(); ++i) {
    const auto& up = bands[i - 1];
    const auto& down = bands[i];
    // Only bands that meet and hold equally many boxes can have the same spans; any other pair is
    // rightly kept apart.
    if (up.front().y2 != down.front().y1 || up.size() != down.size()) continue;
    bool same = true;
    for (size_t k = 0; k < up.size(); ++k) same = same && up[k].x1 == down[k].x1 && up[k].x2 == down[k].x2;
    ASSERT_FALSE(same) << "unmerged bands at y " << down.front().y1;
  }
}

// Holds one region against three things: the rules of its own form, the pixels it should cover,
// and pixman's box list. The pixels alone would accept any split into boxes; the list also fixes
// their number and order.
void expect_same(const Region& ours, pixman_region& theirs, const pixels& oracle) {
  expect_banded(ours);
  EXPECT_EQ(paint(boxes_of(ours)), oracle);
  EXPECT_EQ(boxes_of(ours), theirs.boxes());
  const pixman_box32_t* e = pixman_region32_extents(&theirs.r);
  // For an empty region pixman's extents are left aside and ours must be all zero.
  if (ours.is_not_empty()) {
    EXPECT_EQ(ours.extents(), (vexa_abi::Rect{e->x1, e->y1, e->x2 - e->x1, e->y2 - e->y1}));
  } else {
    EXPECT_EQ(ours.extents(), (vexa_abi::Rect{0, 0, 0, 0}));
  }
}

// Counts the covered pixels of the rectangle: none is out, all of them is in, and anything between
// is part. The rectangle must be inside the grid, as the drawn ones are.
rect_in_result oracle_rect_in(const pixels& p, const Box& rect) {
  int64_t in = 0;
  for (int64_t y = rect.y1; y < rect.y2; ++y) {
    for (int64_t x = rect.x1; x < rect.x2; ++x) in += p.test(y * grid + x);
  }
  if (in == 0) return rect_in_result::out;
  return in == (rect.x2 - rect.x1) * (rect.y2 - rect.y1) ? rect_in_result::in : rect_in_result::part;
}

TEST(RegionBands, RandomSetsMatchPixelsAndPixman) {
  const op ops[] = {op::unite, op::intersect, op::subtract};
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Everything for one seed comes from this generator in a fixed order: both sets, then the
    // query rectangles, then the offsets. An extra draw in between would change all the later
    // input of every seed.
    random_sets gen(seed);
    const std::vector<Box> a_rects = gen.set();
    const std::vector<Box> b_rects = gen.set();
    const Region a = region_of(a_rects);
    const Region b = region_of(b_rects);
    pixman_region pa(a_rects);
    pixman_region pb(b_rects);
    const pixels oa = paint(a_rects);
    const pixels ob = paint(b_rects);
    // The inputs are compared before any operation, so a fault in building them is not mistaken
    // for one in combining them.
    expect_same(a, pa, oa);
    expect_same(b, pb, ob);

    for (op o : ops) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(o));
      // A fresh copy for each operation, since apply changes its first argument and a is needed
      // again.
      Region ours = a;
      apply(ours, o, b);
      pixman_region theirs(a_rects);
      theirs.apply(o, pb);
      expect_same(ours, theirs, apply(oa, o, ob));

      // The output is also one of the inputs of the walk.
      Region self = a;
      // Uniting or intersecting a region with itself must give it back, and subtracting it must
      // leave nothing. A walk that wrote over its input while still reading it would fail here.
      apply(self, o, self);
      pixman_region self_theirs(a_rects);
      self_theirs.apply(o, self_theirs);
      expect_same(self, self_theirs, apply(oa, o, oa));
    }

    for (int k = 0; k < 8; ++k) {
      const Box rect = gen.rect();
      SCOPED_TRACE(testing::Message() << "rect " << rect);
      pixman_box32_t pbox{static_cast<int32_t>(rect.x1), static_cast<int32_t>(rect.y1), static_cast<int32_t>(rect.x2),
                          static_cast<int32_t>(rect.y2)};
      const auto w = static_cast<int32_t>(rect.x2 - rect.x1);
      const auto h = static_cast<int32_t>(rect.y2 - rect.y1);
      const rect_in_result got =
          band_region_rect_in(&a.bands(), static_cast<int32_t>(rect.x1), static_cast<int32_t>(rect.y1), w, h);
      // The results are compared as numbers, so rect_in_result has to keep the values of pixman's
      // own constants for out, in and part.
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(pixman_region32_contains_rectangle(&pa.r, &pbox)));
      EXPECT_EQ(got, oracle_rect_in(oa, rect));
      // overlaps has to be true for part as well as for in.
      EXPECT_EQ(a.overlaps({static_cast<int32_t>(rect.x1), static_cast<int32_t>(rect.y1), w, h}),
                got != rect_in_result::out);
    }

    // Offsets run from -20 to 20. The cast comes before the subtraction because the drawn value is
    // unsigned and would wrap below zero.
    const auto dx = static_cast<int32_t>(gen.below(41)) - 20;
    const auto dy = static_cast<int32_t>(gen.below(41)) - 20;
    Region moved = a;
    moved.translate(dx, dy);
    pixman_region pmoved(a_rects);
    pixman_region32_translate(&pmoved.r, dx, dy);
    // A moved region may have negative coordinates, which the pixel grid cannot hold, so it is
    // checked against pixman only.
    EXPECT_EQ(boxes_of(moved), pmoved.boxes());
    moved.translate(-dx, -dy);
    EXPECT_TRUE(moved == a);
  }
}

}  // namespace
