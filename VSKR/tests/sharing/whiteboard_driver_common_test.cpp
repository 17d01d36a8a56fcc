#include "vskr/sharing/whiteboard_driver_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/flag_switch.h"

namespace {

using vexa_abi::Point;

constexpr const char* k_segment_flag = "2019-03-18 LIB-997 draw missing whiteboard lines";

std::string at(const Point& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// A whiteboard whose platform records every call, on a clock of its own.
class recording_whiteboard final : public vskr::whiteboard_driver_common {
public:
  explicit recording_whiteboard(uint8_t kind) : whiteboard_driver_common(kind) {}

  void set_pointer(const vexa::refc_obj<vskr::whiteboard_pointer>&) override {}
  void set_screen_rect(const vexa_abi::Rect&) override {}
  int64_t now() override { return clock; }

  // What the platform was asked since the last call.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  int64_t clock = 1000;
  std::vector<std::string> calls;

protected:
  void begin_draw() override { calls.push_back("begin"); }
  void end_draw() override { calls.push_back("end"); }
  void clear() override { calls.push_back("clear"); }
  void draw_pointer(const Point& p) override { calls.push_back("pointer " + at(p)); }
  void draw_segment(const Point& from, const Point& to) override {
    calls.push_back("segment " + at(from) + "-" + at(to));
  }
  void close_window() override { calls.push_back("close"); }
  void open_window() override { calls.push_back("open"); }
  void start_timer() override { calls.push_back("timer"); }
};

using calls = std::vector<std::string>;

struct event {
  uint8_t mask;
  Point position;
  calls expected;
};

void play(recording_whiteboard& board, const std::vector<event>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "event " << i);
    board.pointer_event(events[i].mask, events[i].position);
    EXPECT_EQ(board.take(), events[i].expected);
  }
}

class SegmentModel : public testing::Test {
protected:
  vexa_testing::flag_switch segments{k_segment_flag, true};
};

TEST_F(SegmentModel, AStrokeBecomesSegmentsOfOneLineDrawnOnce) {
  recording_whiteboard board(0);
  play(board, {
                  {0x01, {10, 10}, {}},
                  {0x01, {20, 10}, {"open", "timer", "begin", "segment 10,10-20,10", "end"}},
                  {0x01, {20, 10}, {}},
                  {0x01, {30, 10}, {"begin", "segment 20,10-30,10", "end"}},
                  {0x00, {30, 10}, {}},
                  // A second stroke joins the same line.
                  {0x01, {40, 40}, {}},
                  {0x01, {50, 40}, {"begin", "segment 40,40-50,40", "end"}},
                  {0x00, {50, 40}, {}},
              });
  ASSERT_EQ(board.segment_lines().size(), 1u);
  const auto& line = board.segment_lines()[0];
  EXPECT_FALSE(line.pointer);
  EXPECT_EQ(at(line.position), "20,10");
  ASSERT_EQ(line.segments.size(), 3u);
  EXPECT_EQ(at(line.segments[1].first) + "-" + at(line.segments[1].second), "20,10-30,10");
  EXPECT_TRUE(board.point_lines().empty());
}

TEST_F(SegmentModel, PointerMarksAndClearing) {
  recording_whiteboard board(0);
  play(board, {
                  {0x80 | 0x01, {5, 5}, {}},
                  {0x80, {7, 8}, {"open", "timer", "begin", "pointer 7,8", "end"}},
                  {0x80, {9, 9}, {}},
                  // After a mark a drawing starts a line of its own.
                  {0x01, {1, 1}, {}},
                  {0x01, {2, 1}, {"begin", "segment 1,1-2,1", "end"}},
                  // Bit 6 removes every line and closes the window at once.
                  {0x40, {0, 0}, {"close", "begin", "clear", "end"}},
              });
  EXPECT_TRUE(board.segment_lines().empty());
  EXPECT_FALSE(board.window_open());
}

TEST_F(SegmentModel, LinesAgeOutOldestFirst) {
  struct Case {
    const char* name;
    uint8_t kind;
    int32_t timeout;
    int64_t later;
    calls expected;
    size_t left;
  };
  const Case cases[] = {
      {"default timeout, 11 s", 0, 10, 11, {"begin", "clear", "segment 5,0-6,0", "end"}, 1},
      {"default timeout, 10 s", 0, 10, 10, {}, 2},
      {"a timeout of 3", 0, 3, 4, {"begin", "clear", "segment 5,0-6,0", "end"}, 1},
      {"the local one keeps 30 s", 1, 3, 11, {}, 2},
      {"the local one after 31 s", 1, 3, 31, {"begin", "clear", "segment 5,0-6,0", "end"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_whiteboard board(c.kind);
    board.set_timeout(c.timeout);
    play(board, {{0x80 | 0x01, {1, 1}, {}}});
    board.pointer_event(0x80, {1, 1});
    board.clock += 2;
    board.pointer_event(0x01, {5, 0});
    board.pointer_event(0x01, {6, 0});
    board.take();
    board.clock = 1000 + c.later;
    board.expire();
    EXPECT_EQ(board.take(), c.expected);
    EXPECT_EQ(board.segment_lines().size(), c.left);
  }

  // When the last lines age out, the overlay goes with them.
  recording_whiteboard board(0);
  board.pointer_event(0x01, {1, 1});
  board.pointer_event(0x01, {2, 1});
  board.take();
  board.clock += 11;
  board.expire();
  EXPECT_EQ(board.take(), (calls{"close", "begin", "clear", "end"}));
  EXPECT_FALSE(board.window_open());
}

TEST_F(SegmentModel, TheLocalWhiteboardsModeJoinsEveryEvent) {
  recording_whiteboard local(1);
  // With no line the event that set_mode sends closes the window again.
  local.set_mode(0x80);
  EXPECT_EQ(local.take(), (calls{"open", "close"}));
  play(local, {
                  {0x01, {3, 3}, {}},
                  {0x00, {4, 4}, {"open", "timer", "begin", "pointer 4,4", "end"}},
              });
  // Mode 0 closes the window and keeps the lines; bit 6 in the mode only
  // closes it too.
  local.set_mode(0);
  EXPECT_EQ(local.take(), calls{"close"});
  local.set_mode(0x41);
  EXPECT_EQ(local.take(), calls{"close"});
  EXPECT_EQ(local.segment_lines().size(), 1u);

  // Whiteboard 0 takes no mode.
  recording_whiteboard viewer(0);
  viewer.set_mode(0x80);
  EXPECT_TRUE(viewer.take().empty());
  play(viewer, {{0x01, {3, 3}, {}}, {0x00, {4, 4}, {}}});
  EXPECT_TRUE(viewer.segment_lines().empty());
}

TEST_F(SegmentModel, ExpiryCountsFromTheOldestAndRedrawsTheRestOldestFirst) {
  recording_whiteboard board(0);
  board.pointer_event(0x01, {0, 0});
  board.pointer_event(0x01, {1, 0});
  board.pointer_event(0x01, {2, 0});
  board.pointer_event(0x81, {2, 0});
  board.clock += 50;
  board.pointer_event(0x80, {9, 9});
  board.clock += 10;
  board.pointer_event(0x01, {3, 3});
  board.pointer_event(0x01, {4, 3});
  board.take();
  board.clock = 1005;
  board.expire();
  EXPECT_EQ(board.take(), calls{});
  board.clock = 1055;
  board.expire();
  EXPECT_EQ(board.take(), (calls{"begin", "clear", "pointer 9,9", "segment 3,3-4,3", "end"}));
  EXPECT_EQ(board.segment_lines().size(), 2u);
}

class PointModel : public testing::Test {
protected:
  vexa_testing::flag_switch points{k_segment_flag, false};
};

TEST_F(PointModel, EveryPositionJoinsTheNewestLine) {
  recording_whiteboard board(0);
  play(board, {
                  // The previous buttons start as all held.
                  {0x01, {10, 10}, {"open", "timer"}},
                  {0x01, {20, 10}, {"begin", "segment 10,10-20,10", "end"}},
                  {0x00, {30, 10}, {"begin", "segment 20,10-30,10", "end"}},
                  // After a release the next event starts a new line; a mark
                  // needs a button held in the event before.
                  {0x01, {40, 40}, {}},
                  {0x80, {41, 41}, {"begin", "pointer 41,41", "end"}},
                  {0x80, {42, 42}, {}},
              });
  ASSERT_EQ(board.point_lines().size(), 3u);
  EXPECT_TRUE(board.point_lines()[0].pointer);
  EXPECT_EQ(board.point_lines()[1].positions.size(), 1u);
  EXPECT_EQ(board.point_lines()[2].positions.size(), 3u);

  // A full redraw draws the oldest line first, each from its newest
  // position backwards; a line of one position draws nothing.
  board.clock += 5;
  board.pointer_event(0x40, {0, 0});
  board.take();
  play(board, {{0x00, {1, 1}, {"open", "timer"}},
               {0x00, {2, 2}, {}},
               {0x01, {3, 3}, {}},
               {0x01, {4, 4}, {"begin", "segment 3,3-4,4", "end"}},
               {0x01, {5, 5}, {"begin", "segment 4,4-5,5", "end"}}});
  board.clock += 11;
  board.pointer_event(0x00, {6, 6});
  board.take();
  board.expire();
  EXPECT_EQ(board.take(),
            (calls{"begin", "clear", "segment 6,6-5,5", "segment 5,5-4,4", "segment 4,4-3,3", "end"}));
}

TEST_F(PointModel, OldLinesGoAndTheRestIsRedrawn) {
  recording_whiteboard board(0);
  board.pointer_event(0x01, {1, 1});
  board.pointer_event(0x00, {2, 2});
  board.clock += 20;
  board.pointer_event(0x00, {3, 3});
  board.pointer_event(0x01, {4, 4});
  board.pointer_event(0x01, {5, 5});
  board.take();
  ASSERT_EQ(board.point_lines().size(), 3u);
  board.expire();
  EXPECT_EQ(board.take(), (calls{"begin", "clear", "segment 5,5-4,4", "end"}));
  ASSERT_EQ(board.point_lines().size(), 2u);
  board.expire();
  EXPECT_EQ(board.take(), calls{});
  board.clock += 11;
  board.expire();
  EXPECT_EQ(board.take(), (calls{"close", "begin", "clear", "end"}));
}

}  // namespace
