/*
 * Compares the display figures read from a private X server with what xrandr lists for that same
 * server. The xrandr listing is parsed into rectangles that serve as the reference for
 * read_displays; the same screen then feeds the tracking objects and the point lookup. The calls
 * under test take no server argument, so the tests steer them through the process's DISPLAY
 * variable, which has to be set before those calls and is unset at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sysinfo/figures.h"
#include "sysinfo/sysinfo_i.h"
#include "x11_testing/x_servers.h"

namespace {

struct listed_monitor {
  int x, y, width, height;
  bool operator==(const listed_monitor&) const = default;
};

// `xrandr --listmonitors`: " 0: +*name 1440/381x900/286+0+0  name".
std::vector<listed_monitor> parse_listmonitors(const std::string& text) {
  std::vector<listed_monitor> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, geometry;
    words >> index >> name >> geometry;
    listed_monitor m{};
    int mm_width = 0, mm_height = 0;
    const bool numbered = !index.empty() && index.back() == ':';
    // All six numbers must be read: 1440/381x900/286+0+0 keeps 1440, 900 and the offsets, and
    // drops the millimetres. The heading "Monitors: 2" also passes the colon test, but it has no
    // third word, so the scan fails and the line is skipped.
    if (numbered && std::sscanf(geometry.c_str(), "%d/%dx%d/%d+%d+%d", &m.width, &mm_width, &m.height, &mm_height,
                                &m.x, &m.y) == 6)
      out.push_back(m);
  }
  return out;
}

// Two monitors side by side on one Xvfb screen, as RandR and xrandr list
// them, and the display figures and screen lookup made of them.
TEST(Displays, MatchXrandrOnATwoMonitorScreen) {
  x11_testing::xvfb server("2400x900x24");
  ASSERT_TRUE(server.ready()) << server.errors();
  // The first takes the screen's output, so that the server's own monitor
  // for it goes; it is the primary one.
  x11_testing::run_x_tool(server, {"xrandr", "--setmonitor", "*left", "1440/381x900/286+0+0", "screen"});
  // The offset 1440 puts this monitor right against the first, and 1440 + 960 fills the 2400
  // pixels of the screen.
  x11_testing::run_x_tool(server, {"xrandr", "--setmonitor", "right", "960/254x600/159+1440+0", "none"});
  const std::vector<listed_monitor> listed =
      parse_listmonitors(x11_testing::run_x_tool(server, {"xrandr", "--listmonitors"}));
  ASSERT_EQ(listed.size(), 2u);

  setenv("DISPLAY", server.display().c_str(), 1);
  const std::vector<quor_sysinfo::display_facts> displays = quor_sysinfo::read_displays();
  ASSERT_EQ(displays.size(), listed.size());
  for (size_t i = 0; i < displays.size(); ++i) {
    SCOPED_TRACE(i);
    const vexa_abi::Rect& r = displays[i].bounds;
    EXPECT_NE(std::find(listed.begin(), listed.end(), listed_monitor{r.x, r.y, r.width, r.height}), listed.end());
    EXPECT_EQ(displays[i].main, i == 0);
    EXPECT_EQ(displays[i].bounds.x, i == 0 ? 0 : 1440);
  }
  const quorjson::element objects = quor_sysinfo::get_sysinfo()->tracking_display_info();
  ASSERT_EQ(objects.c_array()->size(), 2u);
  EXPECT_EQ(*objects.c_get("[0].desktop_width")->c_number(), 2400);
  EXPECT_EQ(*objects.c_get("[1].desktop_height")->c_number(), 900);
  EXPECT_EQ(quor_sysinfo::display_geometry_from_point({2000, 100}), (vexa_abi::Rect{1440, 0, 960, 600}));
  // The right monitor ends at y 600, so y 700 lies on the 900 pixel high screen but on no monitor.
  EXPECT_TRUE(quor_sysinfo::display_geometry_from_point({2000, 700}).is_empty());
  unsetenv("DISPLAY");
}

// A display that cannot be opened has to give an empty list and an empty array, not an error.
TEST(Displays, NoDisplayServerGivesNoDisplays) {
  setenv("DISPLAY", ":99999", 1);
  EXPECT_TRUE(quor_sysinfo::read_displays().empty());
  EXPECT_EQ(quor_sysinfo::get_sysinfo()->tracking_display_info().to_javascript(), "[]");
  unsetenv("DISPLAY");
}

}  // namespace
