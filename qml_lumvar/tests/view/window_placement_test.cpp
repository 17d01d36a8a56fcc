/*
 * Checks where a stored window geometry is put back when screens may have changed since it was
 * saved. A single table feeds place_window with screens, cursor, item size, stored rectangle and
 * two fix switches, and compares the whole placement, log included. The rows go from geometries
 * that land on no screen, through the points tried to find a screen, to maximized windows. An
 * unset optional means that the placement leaves that value alone.
 */
#include "qml_lumvar/view/window_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using lumvar_qml::place_window;
using lumvar_qml::placement_request;
using lumvar_qml::placement_screen;

// A main screen with a taller one right of it, and one left of the main
// screen (negative coordinates) at twice the pixel ratio.
const placement_screen k_main{QRect(0, 0, 1920, 1080), 1};
// Covers x 1920 to 3199 and y 0 to 1023. Below it, y 1024 to 1079 belongs to a screen only for x
// under 1920, and the rows about centres and corners depend on that gap.
const placement_screen k_right{QRect(1920, 0, 1280, 1024), 1};
// The ratio of 2 scales the title bar: a window placed top left here goes to y 25*2+20=70, where
// the main screen gives 25+20=45.
const placement_screen k_left{QRect(-1280, 0, 1280, 1000), 2};
// Built from two corners, and QRect counts both as inside, so the width is -2-(-1)+1=0 and the
// height likewise. Restoring it therefore sets neither a position nor a size.
const QRect k_initial(QPoint(-1, -1), QPoint(-2, -2));

// The stored rectangle is tried by its centre, then the middle of its top edge, then its corners.
// For (1800, 1000) at 300x300 the centre (1949, 1149) is on no screen, but (1949, 1000) is on the
// right one. At (1800, 1050) and 300x100 both middles miss, and the top-left corner picks the main
// screen.
TEST(WindowPlacement, RestoresOnlyWhatLandsOnAScreen) {
  struct Case {
    const char* name;
    std::vector<placement_screen> siblings;
    // Picks the screen when the stored geometry lands on none. If the cursor is on no screen
    // either, only a log line comes back.
    QPoint cursor;
    // Decides whether a window that can't be restored fits the cursor's screen. The limit itself
    // does not fit: 1280 on a 1280 wide screen, or 1055 on 1080 less a title bar of 25, goes top
    // left with a margin of 20.
    QSizeF item;
    QRect stored;
    bool maximized;
    // With fix_visible, a stored geometry on no screen is not restored at all. Without it the
    // restore is logged first, and fix_screen then falls back to the cursor's screen. Without
    // fix_screen, the row with negative coordinates gets its size back but not its position.
    bool fix_visible, fix_screen;
    // Index into siblings, not a screen number of the platform, so the order of the list matters.
    std::optional<size_t> screen;
    // For a maximized window this centres the item on the stored screen first. The right screen's
    // centre is (2559, 511), and 800.7 counts as 800, so the result is (2559-399, 511-299) =
    // (2160, 212).
    std::optional<QPoint> position;
    std::optional<QSize> size;
    // The complete log in order; an extra line fails the row.
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"a screen gone: the cursor's screen lets the platform place a window that fits",
       {k_main, k_right},
       QPoint(2500, 500),
       QSizeF(800, 600),
       QRect(4000, 100, 800, 600),
       false,
       true,
       true,
       1,
       std::nullopt,
       std::nullopt,
       {"cannot restore: let qt handle window position"}},
      {"a screen gone: one too wide for the cursor's screen goes below its title bar, top left",
       {k_main, k_left},
       QPoint(-100, 10),
       QSizeF(1280, 500),
       QRect(4000, 100, 1280, 500),
       false,
       true,
       true,
       1,
       QPoint(-1280 + 20, 25 * 2 + 20),
       std::nullopt,
       {"cannot restore: place top left"}},
      {"a screen gone: one as tall as the screen less its title bar does not fit either",
       {k_main},
       QPoint(5, 5),
       QSizeF(300, 1055),
       QRect(4000, 100, 300, 1055),
       false,
       true,
       true,
       0,
       QPoint(20, 45),
       std::nullopt,
       {"cannot restore: place top left"}},
      {"a screen gone and the cursor on none",
       {k_main},
       QPoint(-50, -50),
       QSizeF(300, 200),
       QRect(4000, 100, 300, 200),
       false,
       true,
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"possible bug: no screen found"}},
      {"a window without a screen",
       {},
       QPoint(5, 5),
       QSizeF(300, 200),
       QRect(10, 10, 300, 200),
       false,
       true,
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"possible bug: no screen found"}},
      {"negative coordinates without the screen fix restore the size only",
       {k_main, k_left},
       QPoint(5, 5),
       QSizeF(100, 100),
       QRect(-1000, 100, 800, 600),
       false,
       true,
       false,
       std::nullopt,
       std::nullopt,
       QSize(800, 600),
       {"restoring: x -1000 y 100 w 800 h 600"}},
      {"negative coordinates with the screen fix restore the place on the left screen",
       {k_main, k_left},
       QPoint(5, 5),
       QSizeF(100, 100),
       QRect(-1000, 100, 800, 600),
       false,
       true,
       true,
       1,
       QPoint(-1000, 100),
       QSize(800, 600),
       {"restoring: x -1000 y 100 w 800 h 600"}},
      {"the initial geometry under the visibility fix, without the screen fix: nothing",
       {k_main},
       QPoint(5, 5),
       QSizeF(300, 200),
       k_initial,
       false,
       true,
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"the initial geometry under both fixes goes to the cursor's screen",
       {k_main, k_right},
       QPoint(2000, 5),
       QSizeF(300, 200),
       k_initial,
       false,
       true,
       true,
       1,
       std::nullopt,
       std::nullopt,
       {"cannot restore: let qt handle window position"}},
      {"the initial geometry without fixes is restored as far as it goes",
       {k_main},
       QPoint(5, 5),
       QSizeF(300, 200),
       k_initial,
       false,
       false,
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"restoring: x -1 y -1 w 0 h 0"}},
      {"a geometry off every screen without the visibility fix: the screen fix falls back to the cursor",
       {k_main},
       QPoint(5, 5),
       QSizeF(300, 200),
       QRect(5000, 5000, 300, 200),
       false,
       false,
       true,
       0,
       std::nullopt,
       std::nullopt,
       {"restoring: x 5000 y 5000 w 300 h 200", "possible bug: screen at this position does not exits",
        "cannot restore: let qt handle window position"}},
      {"a geometry whose centre is off screen lands where the middle of its top edge is",
       {k_main, k_right},
       QPoint(5, 5),
       QSizeF(300, 200),
       QRect(1800, 1000, 300, 300),
       false,
       true,
       true,
       1,
       QPoint(1800, 1000),
       QSize(300, 300),
       {"restoring: x 1800 y 1000 w 300 h 300"}},
      {"a geometry whose centre and top middle are off screen lands where its top-left corner is",
       {k_main, k_right},
       QPoint(5, 5),
       QSizeF(300, 200),
       QRect(1800, 1050, 300, 100),
       false,
       true,
       true,
       0,
       QPoint(1800, 1050),
       QSize(300, 100),
       {"restoring: x 1800 y 1050 w 300 h 100"}},
      {"a geometry whose only corner on a screen is its top-right one",
       {k_main},
       QPoint(5, 5),
       QSizeF(300, 200),
       QRect(-200, 10, 300, 100),
       false,
       true,
       true,
       0,
       QPoint(-200, 10),
       QSize(300, 100),
       {"restoring: x -200 y 10 w 300 h 100"}},
      {"maximized with the screen fix: centred on the stored screen first",
       {k_main, k_right},
       QPoint(5, 5),
       QSizeF(800.7, 600),
       QRect(2000, 100, 800, 600),
       true,
       true,
       true,
       1,
       QPoint((1920 + 3199) / 2 - 399, (0 + 1023) / 2 - 299),
       std::nullopt,
       {}},
      {"maximized without the screen fix: only maximized",
       {k_main, k_right},
       QPoint(5, 5),
       QSizeF(800, 600),
       QRect(2000, 100, 800, 600),
       true,
       true,
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"maximized off every screen: only maximized",
       {k_main},
       QPoint(5, 5),
       QSizeF(800, 600),
       k_initial,
       true,
       true,
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"possible bug: screen at this position does not exits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    placement_request request;
    request.siblings = c.siblings;
    request.cursor = c.cursor;
    request.item_size = c.item;
    request.stored = c.stored;
    request.maximized = c.maximized;
    // Unscaled height; the expected positions multiply it by the pixel ratio of the chosen screen.
    request.title_bar_height = 25;
    request.fix_visible = c.fix_visible;
    request.fix_screen = c.fix_screen;
    const lumvar_qml::placement place = place_window(request);
    EXPECT_EQ(place.screen, c.screen);
    EXPECT_EQ(place.position, c.position);
    EXPECT_EQ(place.item_size, c.size);
    // The request's flag must come through unchanged, even when no screen was found for the stored
    // geometry.
    EXPECT_EQ(place.maximize, c.maximized);
    EXPECT_EQ(place.log, c.log);
  }
}

}  // namespace
