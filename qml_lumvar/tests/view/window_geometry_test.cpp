/*
 * Checks resize planning and frame-to-client conversion on plain values, without creating a
 * window. Each resize row starts from the same baseline facts, may change a few, runs one planner,
 * and passes the plan to a shared check of the resulting frame and its log. A plan with no frame
 * is a refusal, and its log says why. The remaining tests pin the order of the log, the limits of
 * integer rectangles, and the reduction of window state flags to one number.
 */
#include "qml_lumvar/view/window_geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using lumvar_qml::area64;
using lumvar_qml::window_facts;

// Refusal lines are compared whole, so this text and the planner's wording must change together.
constexpr const char* k_adjust = "aborting adjust window size procedure";
constexpr const char* k_fit = "aborting fit window to match remote desktop size procedure";

// A 1280x1000 area at the origin and an 800x600 client area whose frame
// (5 px sides and bottom, a 30 px title bar) starts at (95, 100).
window_facts normal_window() {
  window_facts facts;
  facts.available = {0, 0, 1280, 1000};
  facts.client = {100, 130, 800, 600};
  // The order is left, top, right, bottom. The client's (100, 130) less 5 and 30 gives the frame's
  // (95, 100), and 800+10 by 600+35 gives its outer size of 810x635.
  facts.margins = {5, 30, 5, 5};
  // Plans still get a frame with 2 or 4 here. The refusal rows set maximized_or_full_screen
  // instead, and this number shows up in the log.
  facts.visibility = 2;
  return facts;
}

// Builds the line that a successful plan must log last from the expected frame, so one row pins
// both the numbers and the text.
std::string updating(const area64& f) {
  return "updating window position and size to (x:" + std::to_string(f.x) + ",y:" + std::to_string(f.y) +
         ",w:" + std::to_string(f.width) + ",h:" + std::to_string(f.height) + ")";
}

// Matches whole lines; a row that lists only part of a message fails.
bool has_line(const std::vector<std::string>& log, const std::string& line) {
  for (const std::string& l : log)
    if (l == line) return true;
  return false;
}

std::string joined(const std::vector<std::string>& log) {
  std::string all;
  for (const std::string& l : log) all += l + "\n";
  return all;
}

struct Case {
  const char* name;
  // Edits the baseline facts before planning. A nullptr gives an empty function, which the loops
  // must test for, since calling it would throw.
  std::function<void(window_facts&)> change;
  bool increase;                 // adjust only
  int64_t width = 0, height = 0;  // fit only
  std::optional<area64> frame;   // none: refused
  std::vector<std::string> lines;  // among the log lines; a refusal's line is the last
};

// Compares frames field by field only when both exist; the first expectation has already reported
// a mismatch in presence. The joined log goes into the failure text, because it tells which rule
// the planner applied.
void check(const Case& c, const lumvar_qml::resize_plan& plan) {
  EXPECT_EQ(plan.frame.has_value(), c.frame.has_value()) << joined(plan.log);
  if (plan.frame && c.frame) {
    EXPECT_EQ(plan.frame->x, c.frame->x);
    EXPECT_EQ(plan.frame->y, c.frame->y);
    EXPECT_EQ(plan.frame->width, c.frame->width);
    EXPECT_EQ(plan.frame->height, c.frame->height);
    // Keeps back() off an empty vector. A failed ASSERT returns from this helper only, so the
    // calling loop still goes on to its next row.
    ASSERT_FALSE(plan.log.empty());
    EXPECT_EQ(plan.log.back(), updating(*c.frame));
  }
  for (const std::string& line : c.lines) EXPECT_TRUE(has_line(plan.log, line)) << line << "\n" << joined(plan.log);
  // A refusal must also stop logging: its last listed line has to close the log, not merely occur
  // in it.
  if (!c.frame && !c.lines.empty()) {
    ASSERT_FALSE(plan.log.empty());
    EXPECT_EQ(plan.log.back(), c.lines.back());
  }
}

// The tenth applies to the client size and the margins are added afterwards: growing gives
// 800*1.1+10=890 by 600*1.1+35=695, shrinking gives 720+10=730 by 540+35=575. The minimum is
// compared before the margins are added, so a client width of 880 against a minimum of 880 refuses
// although the frame would be 890 wide.
TEST(window_geometry, adjusting_by_a_tenth) {
  const std::string lower = std::string(", ") + k_adjust;
  const Case cases[] = {
      {"grows in place", nullptr, true, 0, 0, area64{95, 100, 890, 695}, {}},
      {"shrinks in place", nullptr, false, 0, 0, area64{95, 100, 730, 575}, {}},
      {"a screen 249 high refuses",
       [](window_facts& f) { f.available.height = 249; },
       true, 0, 0, std::nullopt,
       {std::string("possibly wrong screen size detected, ") + k_adjust}},
      {"a screen 249 wide refuses",
       [](window_facts& f) { f.available.width = 249; },
       false, 0, 0, std::nullopt,
       {std::string("possibly wrong screen size detected, ") + k_adjust}},
      {"a screen 250 high is taken, the height cut to it",
       [](window_facts& f) { f.available.height = 250; },
       true, 0, 0, area64{95, 0, 890, 250},
       {"calculated height:695 has been reduced:250 to fit window on screen"}},
      {"a maximised or full-screen window refuses",
       [](window_facts& f) { f.maximized_or_full_screen = true; },
       true, 0, 0, std::nullopt,
       {"window visiblity state is set to: 2", std::string("invalid visibility state detected, ") + k_adjust}},
      {"the new width must be above the minimum",
       [](window_facts& f) { f.minimum_width = 880; },
       true, 0, 0, std::nullopt,
       {"calculated width:880 is lower than minimum allowed width:880" + lower}},
      {"the new height must be above the minimum",
       [](window_facts& f) { f.minimum_height = 540; },
       false, 0, 0, std::nullopt,
       {"calculated height:540 is lower than minimum allowed height:540" + lower}},
      {"a frame 30 px left of the area goes 30 px right of its edge",
       [](window_facts& f) {
         // The frame starts at 75-5=70, which is 30 px left of 100, and is expected the same
         // distance inside, at 130. Its right edge, 130+890=1020, is still within 1380.
         f.available.x = 100;
         f.client.x = 75;
       },
       true, 0, 0, area64{130, 100, 890, 695}, {}},
      {"unless that passes the area's right edge",
       [](window_facts& f) {
         // The area now ends at 100+900=1000. Starting at 130, the 890 px frame would end at 1020,
         // so it is moved back to 1000-890=110.
         f.available = {100, 0, 900, 1000};
         f.client.x = 75;
       },
       true, 0, 0, area64{110, 100, 890, 695}, {}},
      {"a window as wide as the area grows to the area's width at its left edge",
       [](window_facts& f) { f.client = {5, 130, 1270, 600}; },
       true, 0, 0, area64{0, 100, 1280, 695},
       {"calculated width:1407 has been reduced:1280 to fit window on screen"}},
      {"a window that fills the area already stays as it is",
       [](window_facts& f) { f.client = {5, 30, 1270, 965}; },
       true, 0, 0, std::nullopt,
       {"calculated window size:(1280 x 1000) is equal to current window size" + lower}},
      {"an outer size below 100 refuses",
       [](window_facts& f) {
         // With no margins the outer size equals the client size, so shrinking 100x300 gives
         // 90x270 and the width alone falls below 100.
         f.client = {0, 0, 100, 300};
         f.margins = {};
       },
       false, 0, 0, std::nullopt,
       {"possibly wrong calculation of width or height detected:(90 x 270)" + lower}},
      {"sizes beyond the int range are cut to the area",
       [](window_facts& f) { f.client = {0, 0, INT_MAX, INT_MAX}; },
       true, 0, 0, area64{0, 0, 1280, 1000},
       {"calculated width:2362232021 has been reduced:1280 to fit window on screen",
        "calculated height:2362232046 has been reduced:1000 to fit window on screen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Facts are rebuilt for each row, so one row's change cannot leak into the next.
    window_facts facts = normal_window();
    if (c.change) c.change(facts);
    check(c, lumvar_qml::plan_adjust_window_size(facts, c.increase));
  }
}

// The requested size is the client area, so the frame adds the margins: 1024+10=1034 by
// 768+35=803. The lower limit of 100 applies to the remote size before margins. Unlike adjusting,
// asking for the current size still yields a frame.
TEST(window_geometry, fitting_the_remote_desktop) {
  const Case cases[] = {
      {"the client area becomes the remote size", nullptr, false, 1024, 768, area64{95, 100, 1034, 803}, {}},
      {"a width of 99 refuses",
       nullptr, false, 99, 600, std::nullopt,
       {std::string("possibly wrong remote desktop size detected:(99 x 600), ") + k_fit}},
      {"a height of 99 refuses",
       nullptr, false, 800, 99, std::nullopt,
       {std::string("possibly wrong remote desktop size detected:(800 x 99), ") + k_fit}},
      {"a width of 100 proceeds", nullptr, false, 100, 600, area64{95, 100, 110, 635}, {}},
      {"a screen 249 high refuses",
       [](window_facts& f) { f.available.height = 249; },
       false, 800, 600, std::nullopt,
       {std::string("possibly wrong screen size detected, ") + k_fit}},
      {"a screen 250 high is taken, the height cut to it",
       [](window_facts& f) { f.available.height = 250; },
       false, 800, 600, area64{95, 0, 810, 250}, {}},
      {"a maximised or full-screen window refuses",
       [](window_facts& f) { f.maximized_or_full_screen = true; },
       false, 800, 600, std::nullopt,
       {std::string("invalid visibility state detected, ") + k_fit}},
      {"a frame 30 px left of the area goes 30 px right of its edge",
       [](window_facts& f) {
         f.available.x = 100;
         f.client.x = 75;
       },
       false, 800, 600, area64{130, 100, 810, 635}, {}},
      {"the current size is no refusal", nullptr, false, 800, 600, area64{95, 100, 810, 635}, {}},
      {"INT_MAX is cut to the area", nullptr, false, INT_MAX, INT_MAX, area64{0, 0, 1280, 1000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_facts facts = normal_window();
    if (c.change) c.change(facts);
    check(c, lumvar_qml::plan_fit_to_remote_desktop(facts, c.width, c.height));
  }
}

TEST(window_geometry, a_procedure_logs_the_screen_and_the_visibility_first) {
  window_facts facts = normal_window();
  // The area is large enough for both planned frames, 890x695 and 410x335, so no line about a
  // reduced size joins the log.
  facts.available = {10, 20, 1270, 980};
  facts.visibility = 4;
  const std::vector<std::string> head = {"screen dimensions", "x: 10", "y: 20", "width: 1270", "height: 980",
                                         "window visiblity state is set to: 4"};
  for (const bool fit : {false, true}) {
    SCOPED_TRACE(fit ? "fit" : "adjust");
    const lumvar_qml::resize_plan plan =
        fit ? lumvar_qml::plan_fit_to_remote_desktop(facts, 400, 300) : lumvar_qml::plan_adjust_window_size(facts, true);
    ASSERT_TRUE(plan.frame);
    // Exactly one line may follow the head, the closing update line, which the comparison below
    // leaves out.
    ASSERT_EQ(plan.log.size(), head.size() + 1) << joined(plan.log);
    EXPECT_EQ(std::vector<std::string>(plan.log.begin(), plan.log.end() - 1), head);
  }
}

TEST(window_geometry, outer_rectangles_leave_the_frame_margins_outside_the_client_area) {
  // Four different values, so that swapped sides change the result: widths lose 5+7=12 and heights
  // lose 30+9=39.
  const lumvar_qml::margins64 margins{5, 30, 7, 9};
  struct Geometry {
    area64 frame;
    QRect client;
  };
  // A page's extreme values stay in what a QRect holds instead of wrapping.
  const Geometry cases[] = {
      {{10, 20, 300, 200}, QRect(15, 50, 288, 161)},
      {{-100, -50, 400, 300}, QRect(-95, -20, 388, 261)},
      {{0, 0, 5, 30}, QRect(5, 30, 0, 0)},
      {{INT_MAX, INT_MAX, 300, 200}, QRect(INT_MAX, INT_MAX, 0, 0)},
      {{INT_MAX - 100, 0, INT_MAX, INT_MAX}, QRect(INT_MAX - 95, 30, 95, INT_MAX - 39)},
      {{INT_MIN, INT_MIN, INT_MAX, 200}, QRect(INT_MIN + 5, INT_MIN + 30, INT_MAX - 12, 161)},
      {{int64_t{INT_MIN} - 10, 0, 300, 200}, QRect(INT_MIN + 1, 30, 288, 161)},
  };
  // Sizes smaller than the margins become 0, not negative. Near the upper limit the width gives
  // way to the position: a client starting at INT_MAX-95 keeps 95 px, so that x plus width stops
  // at INT_MAX. A left edge below the int range is expected at INT_MIN+1.
  for (const Geometry& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame.x) + "," + std::to_string(c.frame.y));
    const QRect client = lumvar_qml::client_of_frame(c.frame, margins);
    EXPECT_EQ(client.x(), c.client.x());
    EXPECT_EQ(client.y(), c.client.y());
    EXPECT_EQ(client.width(), c.client.width());
    EXPECT_EQ(client.height(), c.client.height());
  }
  struct Size {
    int64_t width, height;
    QSize client;
  };
  // The second row is one short in each direction, 11-12 and 38-39, and gives 0. In the third, the
  // width comes to exactly INT_MAX, while the height is still too large after the margins and is
  // capped.
  const Size sizes[] = {
      {300, 200, QSize(288, 161)},
      {11, 38, QSize(0, 0)},
      {int64_t{INT_MAX} + 12, int64_t{INT_MAX} * 2, QSize(INT_MAX, INT_MAX)},
  };
  for (const Size& c : sizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(lumvar_qml::client_size_of_frame(c.width, c.height, margins), c.client);
  }
}

// When several flags are set, minimised (1) wins over full screen (4), which wins over maximised
// (2). The active flag counts for nothing, so an active window reports 0.
TEST(window_geometry, a_window_has_one_state_for_pages) {
  struct State {
    Qt::WindowStates states;
    int single;
  };
  const State cases[] = {
      {Qt::WindowNoState, 0},
      {Qt::WindowActive, 0},
      {Qt::WindowMaximized, 2},
      {Qt::WindowMaximized | Qt::WindowFullScreen, 4},
      {Qt::WindowMinimized | Qt::WindowFullScreen | Qt::WindowMaximized, 1},
      {Qt::WindowMinimized, 1},
  };
  for (const State& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.states));
    EXPECT_EQ(lumvar_qml::single_window_state(c.states), c.single);
  }
}

// A failed lookup shows as an empty rectangle, so callers have to test for that before using the
// geometry.
TEST(window_geometry, without_the_system_information_no_display_is_found) {
  EXPECT_TRUE(quor_sysinfo::screenGeometryFromPoint({10, 10}).is_empty());
}

}  // namespace
