// The idle time of an Xvfb display of the test's own, beside what
// xprintidle reads there and after input made with xdotool.

#include "platform_idle/x_idle_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/core/exception.h"
#include "x11_testing/x_servers.h"

namespace {

long long xprintidle(const x11_testing::xvfb& display) {
  return std::stoll(x11_testing::run_x_tool(display, {"xprintidle"}));
}

TEST(XIdleTime, ReadsWhatTheServerCountsAndInputStartsItAgain) {
  x11_testing::xvfb display("320x240x24");
  ASSERT_TRUE(display.ready()) << display.errors();
  platform_idle::x_idle_time idle(display.display());

  const long long before = idle.idle_ms();
  const long long tool = xprintidle(display);
  const long long after = idle.idle_ms();
  EXPECT_LE(before, tool);
  EXPECT_LE(tool, after);

  // Wait, bounded, for a second of idle time, so that the input's fresh
  // count is lower whatever the machine's load.
  long long idle_ms = idle.idle_ms();
  for (int i = 0; i < 600 && idle_ms < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle_ms = idle.idle_ms();
  }
  ASSERT_GE(idle_ms, 1000);
  x11_testing::run_x_tool(display, {"xdotool", "mousemove", "17", "23"});
  EXPECT_LT(idle.idle_ms(), idle_ms);
}

TEST(XIdleTime, NoDisplayOrNoExtensionIsAnError) {
  try {
    platform_idle::x_idle_time idle("unix:99999");
    ADD_FAILURE() << "opened a display no server has";
  } catch (const vexa::exception& e) {
    EXPECT_STREQ(e.what(), "no X display");
  }

  x11_testing::xvfb display("320x240x24", {"-extension", "MIT-SCREEN-SAVER"});
  ASSERT_TRUE(display.ready()) << display.errors();
  try {
    platform_idle::x_idle_time idle(display.display());
    ADD_FAILURE() << "opened a display without the extension";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(std::string(e.what()), "no XScreenSaver extension on " + display.display());
  }
}

}  // namespace
