// The monitor list of an Xvfb server whose monitors the test sets with
// xrandr: names by index with the primary first, the bounding rectangle,
// and the positions relative to it; and the frame's monitor elements.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform_x11/display.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/capture_driver.h"
#include "vskr_x11/monitors_list.h"
#include "x11_testing/x_servers.h"

namespace {

struct layout {
  // xrandr's geometry, "w/mmw x h/mmh + x + y", the first one primary.
  std::vector<std::string> geometries;
  vexa_abi::Rect bounds;
  // Relative to the bounds, in index order.
  std::vector<vexa_abi::Rect> listed;
};

class MonitorList : public testing::Test {
protected:
  ~MonitorList() override { unsetenv("DISPLAY"); }

  void serve(const layout& l) {
    server = std::make_unique<x11_testing::xvfb>("1280x800x24");
    ASSERT_TRUE(server->ready()) << server->errors();
    setenv("DISPLAY", server->display().c_str(), 1);
    for (size_t i = 0; i < l.geometries.size(); ++i) {
      // The first takes the screen's output, so that the server's own
      // monitor for it goes and none overlaps.
      x11_testing::run_x_tool(*server, {"xrandr", "--setmonitor", (i == 0 ? "*m" : "m") + std::to_string(i),
                                        l.geometries[i], i == 0 ? "screen" : "none"});
    }
  }

  std::unique_ptr<x11_testing::xvfb> server;
};

TEST_F(MonitorList, NamesBoundsAndRelativePositions) {
  const layout layouts[] = {
      // The server's own monitor of its one output.
      {{}, {0, 0, 1280, 800}, {{0, 0, 1280, 800}}},
      // The second to the left of the primary: the primary is listed
      // first, at the second's width.
      {{"640/160x800/200+640+0", "640/160x800/200+0+0"}, {0, 0, 1280, 800}, {{640, 0, 640, 800}, {0, 0, 640, 800}}},
      // Away from the root's origin, one above the other.
      {{"400/100x300/75+100+400", "500/125x200/50+100+200"},
       {100, 200, 500, 500},
       {{0, 200, 400, 300}, {0, 0, 500, 200}}},
      {{"300/75x300/75+0+0", "300/75x300/75+300+0", "300/75x300/75+600+100"},
       {0, 0, 900, 400},
       {{0, 0, 300, 300}, {300, 0, 300, 300}, {600, 100, 300, 300}}},
  };
  for (const layout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.geometries.size()) + " set");
    ASSERT_NO_FATAL_FAILURE(serve(l));
    platform_x11::display connection;
    vskr::x11_monitor_list list;
    list.fill(connection.get());
    EXPECT_EQ(list.bounds, l.bounds);

    const std::vector<vskr::monitor_info> listed = vskr::x11::list_x11_monitors();
    ASSERT_EQ(listed.size(), l.listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(listed[i].device, "monitor:" + std::to_string(i));
      EXPECT_EQ(listed[i].rect, l.listed[i]);
      EXPECT_EQ(list.entries[i].rect.x - l.bounds.x, l.listed[i].x);
    }
  }
}

TEST_F(MonitorList, WithoutADisplayListingThrows) {
  setenv("DISPLAY", ":65000", 1);
  EXPECT_THROW(vskr::x11::list_x11_monitors(), vexa::exception);
}

// With the fix flag on the frame carries every monitor, the captured ones
// selected; a change of monitor marks them changed once.
TEST_F(MonitorList, FrameMonitorsWithTheFixFlag) {
  const layout two{{"640/160x800/200+640+0", "640/160x800/200+0+0"}, {}, {}};
  ASSERT_NO_FATAL_FAILURE(serve(two));
  vexa_testing::manual_clock clock;
  const auto previous = vskr::x11::list_monitors;
  vskr::x11::list_monitors = &vskr::x11::list_x11_monitors;
  struct Case {
    bool flag;
    int32_t monitor;
    std::vector<vskr::monitor_entry> monitors;
  };
  const Case cases[] = {
      {false, -1, {}},
      {true, -1, {{{640, 0, 640, 800}, true}, {{0, 0, 640, 800}, true}}},
      {true, 1, {{{640, 0, 640, 800}, false}, {{0, 0, 640, 800}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.monitor));
    vexa_testing::flag_switch flag("2019-09-23 LIB-1043 read monitors in mac driver", c.flag);
    const vexa::refc_obj<vskr::x11_driver> driver(new vskr::x11_driver());
    vskr::encoder_settings settings;
    settings.select_monitor = c.monitor;
    driver->set_settings(settings);
    driver->open();
    clock.advance(100);
    auto frame = driver->grab(vskr::grab_request{});
    EXPECT_EQ(frame->monitors, c.monitors);
    EXPECT_EQ(frame->monitors_changed, !c.monitors.empty());
    if (!c.monitors.empty()) {
      EXPECT_EQ(frame->monitor_names, (std::vector<std::string>{"monitor:0", "monitor:1"}));
    }
    frame->monitors_changed = false;
    clock.advance(100);
    frame = driver->grab(vskr::grab_request{});
    EXPECT_FALSE(frame->monitors_changed) << "unchanged monitors are not reported again";
  }
  vskr::x11::list_monitors = previous;
}

}  // namespace
