#include "vskr/frames/change_tracker.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "testing/manual_clock.h"

namespace vexa_abi {
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}
}  // namespace vexa_abi

namespace {

using vexa_abi::Rect;
using vskr::change_tracker;
using vskr::changes_record;
using vskr::Region;
using vskr::update_record;

Region region_of(const std::vector<Rect>& rects) {
  Region r;
  for (const Rect& rect : rects) r.add_rect(rect);
  return r;
}

std::vector<Rect> rects_of(const Region& r) {
  std::vector<Rect> list;
  r.get_rectangles(list, true, true, 0);
  return list;
}

Region moved_by(const Region& r, int32_t dx) {
  Region out(r);
  out.translate(dx, 0);
  return out;
}

const Region screen(Rect{0, 0, 1000, 1000});

class ChangeTracker : public testing::Test {
protected:
  // Drops the history of earlier calls: the first call sees a clock far
  // from the tracker's start.
  changes_record take() {
    changes_record out;
    tracker.take_changes(screen, out);
    return out;
  }
  void send_lossy(const Region& area) {
    update_record u;
    u.lossy_sent = area;
    tracker.mark_sent(u);
  }

  vexa_testing::manual_clock clock;
  change_tracker tracker;
};

TEST_F(ChangeTracker, ChainedCopiesCombine) {
  const Region area(Rect{0, 0, 100, 50});
  tracker.add_copied(moved_by(area, 10), {10, 0});
  tracker.add_copied(moved_by(area, 15), {5, 0});
  EXPECT_EQ(rects_of(tracker.copied()), (std::vector<Rect>{{15, 0, 100, 50}}));
  EXPECT_EQ(tracker.delta().x, 15);
  EXPECT_EQ(tracker.delta().y, 0);
  // The strip the first copy wrote and the second uncovered was drawn by
  // nobody: it is a change.
  EXPECT_EQ(rects_of(tracker.changed()), (std::vector<Rect>{{10, 0, 5, 50}}));

  const changes_record out = take();
  EXPECT_EQ(rects_of(out.copied), (std::vector<Rect>{{15, 0, 100, 50}}));
  EXPECT_EQ(out.delta.x, 15);
}

TEST_F(ChangeTracker, ChangesUnderAChainedCopyMoveWithIt) {
  // A change inside the first copy's destination travels with the second
  // copy, which reads it from there.
  tracker.add_copied(Region(Rect{10, 0, 100, 50}), {10, 0});
  tracker.add_changed(Region(Rect{20, 10, 5, 5}));
  tracker.add_copied(Region(Rect{10, 20, 100, 50}), {0, 20});
  EXPECT_EQ(tracker.delta().x, 10);
  EXPECT_EQ(tracker.delta().y, 20);
  EXPECT_TRUE(tracker.changed().overlaps({20, 30, 5, 5}));
}

TEST_F(ChangeTracker, ADisjointSmallerCopyBecomesAChange) {
  tracker.add_copied(Region(Rect{0, 0, 200, 200}), {0, 10});
  tracker.add_copied(Region(Rect{500, 500, 20, 20}), {5, 5});
  EXPECT_EQ(rects_of(tracker.copied()), (std::vector<Rect>{{0, 0, 200, 200}}));
  EXPECT_EQ(tracker.delta().y, 10);
  EXPECT_EQ(rects_of(tracker.changed()), (std::vector<Rect>{{500, 500, 20, 20}}));
}

TEST_F(ChangeTracker, ALargerCopyReplacesTheCurrentOne) {
  tracker.add_copied(Region(Rect{500, 500, 20, 20}), {5, 5});
  tracker.add_changed(Region(Rect{0, 0, 10, 10}));
  tracker.add_copied(Region(Rect{0, 10, 200, 200}), {0, 10});
  EXPECT_EQ(rects_of(tracker.copied()), (std::vector<Rect>{{0, 10, 200, 200}}));
  EXPECT_EQ(tracker.delta().y, 10);
  // The old copy is a change now, and so is the change at the new source,
  // moved to where the copy puts it.
  EXPECT_TRUE(tracker.changed().overlaps({500, 500, 20, 20}));
  EXPECT_TRUE(tracker.changed().overlaps({0, 10, 10, 10}));
}

TEST_F(ChangeTracker, CopiesAreChangesWhenCopyingIsOff) {
  tracker.set_copy_enabled(false);
  tracker.add_copied(Region(Rect{0, 0, 20, 20}), {5, 5});
  EXPECT_FALSE(tracker.copied().is_not_empty());
  EXPECT_EQ(rects_of(tracker.changed()), (std::vector<Rect>{{0, 0, 20, 20}}));
}

TEST_F(ChangeTracker, LossyAreasComeBackAfterStayingStill) {
  const Region area(Rect{100, 100, 64, 64});
  tracker.add_changed(area);
  const changes_record first = take();
  EXPECT_EQ(rects_of(first.changed), rects_of(area));
  send_lossy(area);
  EXPECT_FALSE(tracker.changed().is_not_empty());

  // Changed less than a second ago: not yet.
  clock.advance(999);
  EXPECT_FALSE(take().refresh.is_not_empty());
  // 1.2 s after the change, wherever the slots begin.
  clock.advance(201);
  changes_record later = take();
  EXPECT_EQ(rects_of(later.refresh), rects_of(area));

  // Sent losslessly, it is done.
  update_record u;
  u.lossless_sent = area;
  tracker.mark_sent(u);
  EXPECT_FALSE(tracker.refresh().is_not_empty());
  clock.advance(1200);
  changes_record out;
  EXPECT_FALSE(tracker.take_changes(screen, out));
}

TEST_F(ChangeTracker, AChangeDelaysTheRefreshOfItsArea) {
  const Region area(Rect{0, 0, 64, 64});
  send_lossy(area);
  take();
  clock.advance(1200);
  tracker.add_changed(Region(Rect{0, 0, 10, 10}));
  const changes_record out = take();
  // The changed corner waits, the rest is refreshed now.
  Region expected(area);
  expected.subtract(Region(Rect{0, 0, 10, 10}));
  EXPECT_TRUE(out.refresh == expected);
  EXPECT_FALSE(out.refresh.overlaps({0, 0, 10, 10}));
}

TEST_F(ChangeTracker, AGapOfMoreThanTheWindowEmptiesEverySlot) {
  // One change in each of the six slots, then silence for 1.3 s: all six
  // are older than the window, so all their areas are refreshed.
  Region all;
  take();
  for (int i = 0; i < 6; ++i) {
    const Region area(Rect{i * 100, 0, 50, 50});
    all.add(area);
    tracker.add_changed(area);
    take();
    send_lossy(area);
    clock.advance(200);
  }
  clock.advance(1300 - 200);
  EXPECT_TRUE(take().refresh == all);
}

TEST_F(ChangeTracker, RefreshMovesWithTheCopy) {
  send_lossy(Region(Rect{0, 0, 50, 50}));
  tracker.add_copied(Region(Rect{0, 100, 50, 50}), {0, 100});
  take();
  EXPECT_EQ(rects_of(tracker.refresh()), (std::vector<Rect>{{0, 100, 50, 50}}));
}

TEST_F(ChangeTracker, ScatteredPixelsBecomeBlocks) {
  struct Case {
    const char* name;
    std::vector<Rect> pixels;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"four rectangles stay", {{100, 100, 1, 1}, {300, 100, 1, 1}, {100, 300, 1, 1}, {300, 300, 1, 1}},
       {{100, 100, 1, 1}, {300, 100, 1, 1}, {100, 300, 1, 1}, {300, 300, 1, 1}}},
      // The 12-pixel grid leaves five blocks, so the 16-pixel one is used:
      // (100 - 16) rounds down to 80 and (101 + 16) up to 128, and so on,
      // all cut to the pixels' bounding box 100..301.
      {"five far apart end on the 16-pixel grid",
       {{100, 100, 1, 1}, {300, 100, 1, 1}, {200, 200, 1, 1}, {100, 300, 1, 1}, {300, 300, 1, 1}},
       {{100, 100, 28, 28},
        {272, 100, 29, 28},
        {176, 176, 48, 48},
        {100, 272, 28, 29},
        {272, 272, 29, 29}}},
      // Close together, the 12-pixel blocks merge into fewer than five.
      {"five close together end on the 12-pixel grid",
       {{20, 20, 1, 1}, {30, 20, 1, 1}, {40, 20, 1, 1}, {50, 20, 1, 1}, {60, 20, 1, 1}},
       {{20, 20, 41, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change_tracker t;
    t.add_changed(region_of(c.pixels));
    changes_record out;
    EXPECT_TRUE(t.take_changes(screen, out));
    EXPECT_EQ(rects_of(out.changed), c.expected);
  }
}

TEST_F(ChangeTracker, TakeChangesKeepsToTheClip) {
  tracker.add_changed(Region(Rect{0, 0, 100, 100}));
  tracker.add_copied(Region(Rect{200, 0, 300, 100}), {0, 10});
  changes_record out;
  EXPECT_TRUE(tracker.take_changes(Region(Rect{50, 0, 200, 50}), out));
  EXPECT_EQ(rects_of(out.changed), (std::vector<Rect>{{50, 0, 50, 50}}));
  EXPECT_EQ(rects_of(out.copied), (std::vector<Rect>{{200, 0, 50, 50}}));
  EXPECT_FALSE(tracker.take_changes(Region(Rect{600, 600, 10, 10}), out));
}

TEST_F(ChangeTracker, MarkSentReturnsWhatWasDrawn) {
  tracker.add_changed(Region(Rect{0, 0, 100, 100}));
  tracker.add_copied(Region(Rect{200, 0, 300, 100}), {0, 10});
  update_record u;
  u.lossless_sent = Region(Rect{0, 0, 50, 100});
  u.lossy_sent = Region(Rect{50, 0, 50, 100});
  u.copied_sent = Region(Rect{200, 0, 300, 100});
  const Region drawn = tracker.mark_sent(u);
  EXPECT_TRUE(drawn == region_of({{0, 0, 100, 100}, {200, 0, 300, 100}}));
  EXPECT_FALSE(tracker.changed().is_not_empty());
  EXPECT_FALSE(tracker.copied().is_not_empty());
  EXPECT_TRUE(tracker.refresh() == u.lossy_sent);
}

TEST_F(ChangeTracker, BackBufferAreasCompleteWhenAllIsDrawnAgain) {
  send_lossy(Region(Rect{0, 0, 100, 100}));
  EXPECT_TRUE(tracker.refresh() == Region(Rect{0, 0, 100, 100}));

  update_record half;
  half.backbuffer_sent = Region(Rect{0, 0, 50, 100});
  tracker.mark_sent(half);
  EXPECT_FALSE(half.completed.is_not_empty());
  EXPECT_TRUE(tracker.refresh() == Region(Rect{50, 0, 50, 100}));

  update_record rest;
  rest.backbuffer_sent = Region(Rect{50, 0, 50, 100});
  tracker.mark_sent(rest);
  EXPECT_TRUE(rest.completed == Region(Rect{0, 0, 100, 100}));

  // Complete once only.
  update_record again;
  again.backbuffer_sent = Region(Rect{0, 0, 100, 100});
  tracker.mark_sent(again);
  EXPECT_FALSE(again.completed.is_not_empty());
}

TEST_F(ChangeTracker, AreasSentAgainLeaveThePendingOnes) {
  send_lossy(Region(Rect{0, 0, 100, 100}));
  // Sent again directly, half of it is no longer waited for; the other
  // half completes alone.
  update_record direct;
  direct.lossless_sent = Region(Rect{0, 0, 50, 100});
  tracker.mark_sent(direct);
  update_record rest;
  rest.backbuffer_sent = Region(Rect{50, 0, 50, 100});
  tracker.mark_sent(rest);
  EXPECT_TRUE(rest.completed == Region(Rect{50, 0, 50, 100}));
}

TEST_F(ChangeTracker, ResetForgetsEverything) {
  tracker.add_changed(Region(Rect{0, 0, 10, 10}));
  tracker.add_copied(Region(Rect{100, 0, 50, 50}), {0, 10});
  send_lossy(Region(Rect{200, 200, 20, 20}));
  tracker.reset();
  EXPECT_FALSE(tracker.changed().is_not_empty());
  EXPECT_FALSE(tracker.copied().is_not_empty());
  EXPECT_FALSE(tracker.refresh().is_not_empty());
  // No pending area is left to complete.
  update_record u;
  u.backbuffer_sent = Region(Rect{200, 200, 20, 20});
  tracker.mark_sent(u);
  EXPECT_FALSE(u.completed.is_not_empty());
  changes_record out;
  EXPECT_FALSE(tracker.take_changes(screen, out));
}

}  // namespace
