#include "vskr/sharing/mouse_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/threads/time.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "vskr/engine/debug_log.h"

namespace {

struct timed_position {
  int64_t at;  // milliseconds after the test's start
  int32_t x;
  int32_t y;
};

// The sweep rule: more than 50 pixels (squared diagonal 2501 or more) of
// samples that are younger than 251 ms at the newest one.
TEST(MouseTracker, SweepsWithinTheSampleAgeTick) {
  struct Case {
    const char* name;
    std::vector<timed_position> samples;
    bool ticks;
  };
  const Case cases[] = {
      {"30,40 is exactly 50 pixels: no tick", {{0, 0, 0}, {100, 30, 40}}, false},
      {"31,40 is 2561 squared: tick", {{0, 0, 0}, {100, 31, 40}}, true},
      {"31,40 but 300 ms apart: the old sample no longer counts", {{0, 0, 0}, {300, 31, 40}}, false},
      {"250 ms old still counts", {{0, 0, 0}, {250, 31, 40}}, true},
      {"251 ms old is dropped", {{0, 0, 0}, {251, 31, 40}}, false},
      {"a box of several small steps", {{0, 0, 0}, {50, 20, 10}, {100, 10, 30}, {150, 40, 40}}, true},
      {"a single sample never ticks", {{0, 500, 500}}, false},
      {"negative positions span the box", {{0, -20, -20}, {10, 20, 20}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    vskr::mouse_tracker tracker;
    // Far from 0, so that the tracker's initial tick does not answer.
    clock.advance(10000);
    const int64_t start = clock.now();
    for (const timed_position& sample : c.samples) {
      clock.advance(start + sample.at - clock.now());
      tracker.add_mouse({sample.x, sample.y}, static_cast<uint32_t>(clock.now()));
    }
    EXPECT_EQ(tracker.recently_moved(), c.ticks);
  }
}

TEST(MouseTracker, RecentlyMovedLastsThreeSecondsAfterTheTick) {
  vexa_testing::manual_clock clock;
  clock.advance(10000);
  vskr::mouse_tracker tracker;
  tracker.add_mouse({0, 0}, static_cast<uint32_t>(clock.now()));
  tracker.add_mouse({31, 40}, static_cast<uint32_t>(clock.now()));
  EXPECT_TRUE(tracker.recently_moved());
  clock.advance(2999);
  EXPECT_TRUE(tracker.recently_moved());
  clock.advance(1);
  EXPECT_FALSE(tracker.recently_moved());
}

// The clock starts with the process: a tracker that has seen no sweep is
// not active in the first three seconds either, where its initial tick lies.
TEST(MouseTracker, NoSweepYetIsNoMovementAtTheClocksStart) {
  vexa_testing::manual_clock clock;
  vskr::mouse_tracker tracker;
  EXPECT_FALSE(tracker.recently_moved());
  tracker.add_mouse({320, 240}, static_cast<uint32_t>(clock.now()));
  clock.advance(100);
  tracker.add_mouse({320, 240}, static_cast<uint32_t>(clock.now()));
  EXPECT_FALSE(tracker.recently_moved()) << "a pointer that stays put is no local user";
  tracker.add_mouse({360, 280}, static_cast<uint32_t>(clock.now()));
  EXPECT_TRUE(tracker.recently_moved());
}

// Small moves after a sweep do not extend the active time; a new sweep
// starts it again.
TEST(MouseTracker, OnlyANewSweepRenewsTheTick) {
  vexa_testing::manual_clock clock;
  clock.advance(10000);
  vskr::mouse_tracker tracker;
  auto add = [&](int32_t x, int32_t y) { tracker.add_mouse({x, y}, static_cast<uint32_t>(clock.now())); };
  add(0, 0);
  add(31, 40);
  clock.advance(2000);
  add(35, 40);
  clock.advance(1000);
  EXPECT_FALSE(tracker.recently_moved());
  add(100, 100);
  EXPECT_FALSE(tracker.recently_moved()) << "35,40 had aged out, so 100,100 stands alone";
  clock.advance(100);
  add(131, 140);
  EXPECT_TRUE(tracker.recently_moved());
  clock.advance(2999);
  EXPECT_TRUE(tracker.recently_moved());
}

// The 32-bit tick wraps; ages are unsigned differences, so a sweep across
// the wrap still ticks and stays active.
TEST(MouseTracker, SweepAcrossTheTickWrap) {
  vexa_testing::manual_clock clock;
  const int64_t to_wrap = (int64_t{1} << 32) - 100 - (clock.now() & 0xFFFFFFFF);
  clock.advance(to_wrap);
  vskr::mouse_tracker tracker;
  tracker.add_mouse({0, 0}, static_cast<uint32_t>(clock.now()));
  clock.advance(200);
  tracker.add_mouse({31, 40}, static_cast<uint32_t>(clock.now()));
  EXPECT_TRUE(tracker.recently_moved());
  clock.advance(2999);
  EXPECT_TRUE(tracker.recently_moved());
  clock.advance(1);
  EXPECT_FALSE(tracker.recently_moved());
}


// The engine reads its debug mask once per process. CTest runs every case
// in a process of its own; run together, only the first case of these can
// set the mask, and the others skip.
bool debug_mask_is(const char* text, uint32_t mask) {
  ::setenv("QUOR_VSKR_DEBUG", text, 1);
  vskr::init_log();
  ::unsetenv("QUOR_VSKR_DEBUG");
  return vskr::debug_mask() == mask;
}

std::vector<std::string> lines_of_a_sweep() {
  vexa_testing::log_catcher log({"mouse_tracker"});
  vexa_testing::manual_clock clock;
  clock.advance(10000);
  vskr::mouse_tracker tracker;
  tracker.add_mouse({0, 0}, static_cast<uint32_t>(clock.now()));
  tracker.add_mouse({31, 40}, static_cast<uint32_t>(clock.now()));
  return log.snapshot();
}

TEST(MouseTrackerLog, MovesAndTicksAreLoggedWithTheUserActiveArea) {
  if (!debug_mask_is("0x2", vskr::debug::encoder_user_active)) GTEST_SKIP() << "the mask was read before";
  const std::vector<std::string> lines = lines_of_a_sweep();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("move: 0,0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("move: 31,40"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("tick: 2561"), std::string::npos) << lines[2];
}

TEST(MouseTrackerLog, OtherAreasLeaveTheTrackerSilent) {
  if (!debug_mask_is("0x1005", vskr::debug::encoder | vskr::debug::decoder | vskr::debug::clipboard))
    GTEST_SKIP() << "the mask was read before";
  EXPECT_TRUE(lines_of_a_sweep().empty());
}

TEST(MouseTrackerLog, NoAreaLeavesTheTrackerSilent) {
  if (!debug_mask_is("0", 0)) GTEST_SKIP() << "the mask was read before";
  EXPECT_TRUE(lines_of_a_sweep().empty());
}

}  // namespace
