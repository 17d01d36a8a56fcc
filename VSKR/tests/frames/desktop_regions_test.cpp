#include "vskr/frames/desktop_regions.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa_testing::thrown_text_or_none;
using vskr::monitor_entry;

TEST(DesktopRegions, DefaultIsOneSelectedMonitorNamedNa) {
  const vskr::desktop_regions regions = vskr::default_regions(1280, 800);
  ASSERT_EQ(regions.monitors.size(), 1u);
  EXPECT_EQ(regions.monitors[0], (monitor_entry{{0, 0, 1280, 800}, true}));
  EXPECT_EQ(regions.names, std::vector<std::string>{"na"});
}

TEST(DesktopRegions, SizeIsTheBoundingBoxOfTheSelectedMonitors) {
  struct Case {
    const char* name;
    std::vector<monitor_entry> monitors;
    std::string error;  // or "no exception"
    vskr::desktop_size size;
  };
  const monitor_entry left{{0, 0, 1920, 1080}, true};
  const monitor_entry right{{1920, 0, 1280, 1024}, true};
  monitor_entry left_off = left;
  left_off.selected = false;
  const Case cases[] = {
      {"two side by side", {left, right}, "no exception", {3200, 1080}},
      {"only the second selected", {left_off, right}, "no exception", {1280, 1024}},
      {"empty list", {}, "empty monitors", {}},
      {"nothing selected", {left_off}, "invalid desktop size", {}},
      {"width 0", {{{0, 0, 0, 600}, true}}, "invalid desktop size", {}},
      {"negative size", {{{0, 0, -5, 600}, true}}, "invalid desktop size", {}},
      {"16384 square", {{{0, 0, 16384, 16384}, true}}, "no exception", {16384, 16384}},
      {"one wider", {{{0, 0, 16385, 10}, true}}, "desktop size too large", {}},
      {"one taller", {{{0, 0, 10, 16385}, true}}, "desktop size too large", {}},
      {"spread apart", {{{-10000, 0, 100, 100}, true}, {{10000, 0, 100, 100}, true}}, "desktop size too large", {}},
      {"extreme fields",
       {{{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true}, {{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, true}},
       "desktop size too large",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::desktop_regions regions{c.monitors, {}};
    vskr::desktop_size size;
    EXPECT_EQ(thrown_text_or_none([&] { size = vskr::regions_size(regions); }), c.error);
    if (c.error == "no exception") {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(DesktopRegions, SizeIsLoggedBeforeItIsChecked) {
  vexa_testing::log_catcher log({"vskr_decoder"});
  vskr::desktop_regions regions{{{{0, 0, 0, 70}, true}}, {}};
  EXPECT_EQ(thrown_text_or_none([&] { vskr::regions_size(regions); }), "invalid desktop size");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("desktop regions size:0.70"), std::string::npos) << log.lines[0];
}

TEST(DesktopRegions, DesktopSizeCapHolds16384) {
  EXPECT_EQ(thrown_text_or_none([] { vskr::check_desktop_size(16384, 16384); }), "no exception");
  EXPECT_EQ(thrown_text_or_none([] { vskr::check_desktop_size(16385, 1); }), "desktop size too large");
  EXPECT_EQ(thrown_text_or_none([] { vskr::check_desktop_size(1, 65535); }), "desktop size too large");
}

}  // namespace
