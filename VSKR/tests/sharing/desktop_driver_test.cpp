/*
 * Exercises the desktop driver's selection rules, its opening and reopening, the platform hooks
 * and the cursor preparation. A scripted driver takes the place of a real desktop and records the
 * devices it opened and the grabs it made. A selection goes in through set_settings, the first
 * open fixes which parts of it may change later, and an accepted change waits until the next grab
 * reopens the device. The log lines are compared together with the state, so wording matters here
 * too. The cursor tests need no driver object, since prepare_cursor is static and edits the image
 * in place.
 */
#include "vskr/sharing/desktop_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_desktop.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa_testing::thrown_text;
using vskr::encoder_settings;
using vskr::select_region_t;
using vskr_testing::scripted_desktop;
using vskr_testing::scripted_monitors;

// A monitor's index in this list is the number a selection uses: monitor 1 is "second", which
// starts at x 800 where the first one ends.
const std::vector<vskr::monitor_info> k_two_monitors = {{"first", {0, 0, 800, 600}}, {"second", {800, 0, 1024, 768}}};

// The defaults mean that nothing is chosen, so an empty {} in the tables below stands for the
// whole desktop. Window 0 and a region that packs to 0 both count as unset.
struct selection {
  int32_t monitor = -1;
  uint64_t window = 0;
  select_region_t region;
};

encoder_settings with(const selection& s) {
  encoder_settings settings;
  settings.select_monitor = s.monitor;
  settings.select_window = s.window;
  settings.select_region = s.region;
  return settings;
}

void expect_selection(const encoder_settings& settings, const selection& s) {
  EXPECT_EQ(settings.select_monitor, s.monitor);
  EXPECT_EQ(settings.select_window, s.window);
  EXPECT_EQ(settings.select_region, s.region);
}

// The texts of the driver's log lines, without what the log puts before
// them.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Cuts at the first space only, so spaces inside the message survive, even the one that ends
    // "opening device: ". A line without a space is kept whole.
    const size_t at = line.find(' ');
    out.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return out;
}

vexa::refc_obj<scripted_desktop> make_driver() { return vexa::refc_obj<scripted_desktop>(new scripted_desktop); }

TEST(DesktopDriver, TheFirstOpenFixesWhichSelectionMayChange) {
  const select_region_t region{10, 20, 300, 200};
  const select_region_t other_region{0, 0, 100, 100};
  struct Case {
    const char* name;
    selection first;
    selection after_open;
    selection change;
    selection kept;
    std::vector<std::string> refused;
  };
  // In the first row, monitor 1 is given with window 7; the open drops the monitor and keeps the
  // window. The later change to monitor 0 with a region is then refused part by part, with one log
  // line for each refused part, and window 7 stays.
  const Case cases[] = {
      {"window beside monitor 1", {1, 7, {}}, {-1, 7, {}}, {0, 7, other_region}, {-1, 7, {}},
       {"prevent monitor switch", "prevent region switch"}},
      {"window may change", {1, 7, {}}, {-1, 7, {}}, {-1, 9, {}}, {-1, 9, {}}, {}},
      {"region", {-1, 0, region}, {-1, 0, region}, {1, 5, other_region}, {-1, 0, other_region},
       {"prevent monitor switch", "prevent window switch"}},
      {"monitor 0", {0, 0, {}}, {0, 0, {}}, {1, 5, other_region}, {0, 0, {}},
       {"prevent monitor switch", "prevent window switch", "prevent region switch"}},
      {"whole desktop", {}, {}, {1, 0, {}}, {1, 0, {}}, {}},
      {"whole desktop to a window", {}, {}, {-1, 3, {}}, {-1, 3, {}}, {}},
  };
  // Never passed to the driver, yet it supplies the monitor list, so it must outlive the opens and
  // grabs below.
  const scripted_monitors monitors(k_two_monitors);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = make_driver();
    driver->set_settings(with(c.first));
    const bool chosen = c.first.monitor != -1 || c.first.window != 0 || c.first.region.packed() != 0;
    // Taking the flag here also clears it, so the check after the second set_settings sees that
    // change alone.
    EXPECT_EQ(driver->take_selection_changed(), chosen);
    driver->open();
    expect_selection(driver->settings(), c.after_open);
    EXPECT_TRUE(driver->opened());
    EXPECT_FALSE(driver->reopen_pending());

    // Created after the open so that the "opening device" line does not end up among the refusals.
    vexa_testing::log_catcher log({"desktop_driver"});
    driver->set_settings(with(c.change));
    expect_selection(driver->settings(), c.kept);
    EXPECT_EQ(texts(log.snapshot()), c.refused);

    const bool moved = c.kept.monitor != c.after_open.monitor || c.kept.window != c.after_open.window ||
                       c.kept.region != c.after_open.region;
    EXPECT_EQ(driver->reopen_pending(), moved);
    EXPECT_EQ(driver->take_selection_changed(), moved);
    EXPECT_FALSE(driver->take_selection_changed());

    // The next grab reopens only after an accepted change.
    const size_t opens = driver->opened_devices.size();
    driver->grab(vskr::grab_request{});
    EXPECT_EQ(driver->opened_devices.size(), opens + (moved ? 1 : 0));
    EXPECT_FALSE(driver->reopen_pending());
    EXPECT_EQ(driver->grabs.size(), 1u);
  }
}

TEST(DesktopDriver, OpenNamesTheMonitorsDevice) {
  const scripted_monitors monitors(k_two_monitors);
  struct Case {
    int32_t monitor;
    std::string device;
    std::string error;
    std::string logged;
  };
  const Case cases[] = {
      {-1, "", "no exception", "opening device: "},
      {0, "first", "no exception", "opening device: first"},
      {1, "second", "no exception", "opening device: second"},
      {2, "", "invalid monitor specified", "monitor is invalid: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.monitor);
    auto driver = make_driver();
    driver->set_settings(with({c.monitor, 0, {}}));
    vexa_testing::log_catcher log({"desktop_driver"});
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { driver->open(); }), c.error);
    EXPECT_EQ(texts(log.snapshot()), std::vector<std::string>{c.logged});
    // The whole desktop is recorded as one empty device name, which differs from the failed open,
    // where nothing is recorded.
    EXPECT_EQ(driver->opened_devices, c.error == "no exception" ? std::vector<std::string>{c.device}
                                                      : std::vector<std::string>{});
    // Holds for monitor 2 as well: an open that throws still leaves the driver opened, with no
    // reopen pending.
    EXPECT_TRUE(driver->opened());
    EXPECT_FALSE(driver->reopen_pending());
  }
}

TEST(DesktopDriver, AMonitorBesideAWindowIsRefusedAtTheReopen) {
  const scripted_monitors monitors(k_two_monitors);
  auto driver = make_driver();
  driver->open();
  // After a whole-desktop open both parts are accepted, so the conflict surfaces only when the
  // grab reopens. In a first open the same mix just loses its monitor.
  driver->set_settings(with({0, 5, {}}));
  ASSERT_TRUE(driver->reopen_pending());
  vexa_testing::log_catcher log({"desktop_driver"});
  EXPECT_EQ(thrown_text([&] { driver->grab(vskr::grab_request{}); }), "application/region already selected");
  EXPECT_EQ(texts(log.snapshot()), std::vector<std::string>{"cannot select monitor when application/region is selected"});
  EXPECT_TRUE(driver->opened());
  EXPECT_FALSE(driver->reopen_pending());
  // The reopen comes before the grab itself, so its exception leaves no grab recorded.
  EXPECT_TRUE(driver->grabs.empty());
}

TEST(DesktopDriver, TheBaseAnswersOfThePlatformOperations) {
  auto driver = make_driver();
  EXPECT_TRUE(driver->allowed_app_active());
  EXPECT_TRUE(driver->allowed_app_at({1, 2}, {3, 4}));
  EXPECT_EQ(driver->raise_allowed_app(3), 0);
}

TEST(PlatformHooks, AnswerNothingUntilAPlatformSetsThem) {
  EXPECT_TRUE(vskr::x11::list_monitors().empty());
  EXPECT_FALSE(vskr::x11::create_whiteboard(0));
  vskr::x11::optimize_backgrounds(false);
  EXPECT_EQ(thrown_text([] { vskr::x11::x11_driver(vexa::executor::immediate()); }),
            "no desktop driver on this platform");
}

// Alpha is in the top byte and blue in the lowest. Nothing is masked, so each argument must stay
// within 0 to 255.
uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

TEST(PrepareCursor, ACursorWithoutOpaquePixelsBecomesTheArrow) {
  vskr::cursor_image cursor;
  cursor.width = 4;
  cursor.height = 3;
  cursor.hot_x = 2;
  cursor.hot_y = 1;
  // Alpha 50 is too faint to count as opaque, so the image has no shape at all.
  cursor.pixels.assign(12, argb(50, 255, 255, 255));
  vskr::desktop_driver::prepare_cursor(cursor, true);
  EXPECT_TRUE(cursor.empty);
  EXPECT_EQ(cursor.width, 12);
  EXPECT_EQ(cursor.height, 19);
  EXPECT_EQ(cursor.hot_x, 0);
  EXPECT_EQ(cursor.hot_y, 0);
  // 12 by 19 pixels of 4 bytes each make 912. ASSERT stops the test here on a wrong size, before
  // the indexing below could run past the end.
  ASSERT_EQ(cursor.pixels.size() * 4, 912u);
  // The tip is black, the interior white, the rest transparent; the mask
  // holds exactly the arrow.
  EXPECT_EQ(cursor.pixels[0], 0xFF000000u);
  EXPECT_EQ(cursor.pixels[2 * 12 + 1], 0xFFFFFFFFu);
  EXPECT_EQ(cursor.pixels[11], 0u);
  // The mask has one bit per pixel, highest bit first, with rows padded to whole bytes: 12 pixels
  // take two bytes. Row 11 is filled across, giving 0xFF 0xF0.
  ASSERT_EQ(cursor.mask.size(), 2u * 19);
  EXPECT_EQ(cursor.mask[0], 0x80);
  EXPECT_EQ(cursor.mask[1], 0x00);
  EXPECT_EQ(cursor.mask[11 * 2], 0xFF);
  EXPECT_EQ(cursor.mask[11 * 2 + 1], 0xF0);
}

TEST(PrepareCursor, CropsToTheOpaquePixelsAndTheHotspot) {
  struct Case {
    bool premultiply;
    uint32_t expected;
  };
  // Premultiplying scales each colour by the old alpha: 0x80 is 128, and 128 * 200 / 255 gives
  // 100, or 0x64. The alpha itself becomes 255 in both cases.
  const Case cases[] = {{true, argb(255, 0x64, 0x32, 0x19)}, {false, argb(255, 0x80, 0x40, 0x20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.premultiply);
    vskr::cursor_image cursor;
    cursor.width = 10;
    cursor.height = 10;
    cursor.hot_x = 1;
    cursor.hot_y = 1;
    cursor.pixels.assign(100, argb(50, 1, 2, 3));
    cursor.pixels[6 * 10 + 8] = argb(200, 0x80, 0x40, 0x20);
    vskr::desktop_driver::prepare_cursor(cursor, c.premultiply);
    EXPECT_FALSE(cursor.empty);
    // The box spans the hotspot at (1, 1) and the one opaque pixel at (8, 6), so 8 columns and 6
    // rows remain and the hotspot moves to (0, 0).
    EXPECT_EQ(cursor.width, 8);
    EXPECT_EQ(cursor.height, 6);
    EXPECT_EQ(cursor.hot_x, 0);
    EXPECT_EQ(cursor.hot_y, 0);
    ASSERT_EQ(cursor.pixels.size(), 48u);
    // The faint background is cleared to 0, colour included; the opaque pixel lands in the last
    // place, 5 * 8 + 7 = 47.
    for (size_t i = 0; i < 47; ++i) EXPECT_EQ(cursor.pixels[i], 0u) << i;
    EXPECT_EQ(cursor.pixels[47], c.expected);
    EXPECT_EQ(cursor.mask, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0x01}));
  }
}

TEST(PrepareCursor, AnImageThatIsAllShapeStaysWhole) {
  vskr::cursor_image cursor;
  cursor.width = 9;
  cursor.height = 2;
  cursor.hot_x = 4;
  cursor.hot_y = 1;
  // Alpha 51 counts as opaque where 50 did not, which pins the threshold from both sides.
  cursor.pixels.assign(18, argb(51, 10, 20, 30));
  vskr::desktop_driver::prepare_cursor(cursor, false);
  EXPECT_EQ(cursor.width, 9);
  EXPECT_EQ(cursor.hot_x, 4);
  EXPECT_EQ(cursor.pixels[17], argb(255, 10, 20, 30));
  // Nine pixels need a second byte in each row, with just its top bit used.
  EXPECT_EQ(cursor.mask, (std::vector<uint8_t>{0xFF, 0x80, 0xFF, 0x80}));
}

}  // namespace
