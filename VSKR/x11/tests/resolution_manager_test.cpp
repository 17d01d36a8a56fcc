#include "vskr_x11/resolution_manager.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <stdlib.h>

#include <string>

#include "testing/flag_switch.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

namespace {

std::string text_of(const quorjson::element& value) {
  std::string text;
  value.to_javascript(text);
  return text;
}

// The plug-in asks for resolutions only with this flag on.
const char* const k_resolution_flag = "2022-10-24 QUORLUMVAR-6145 change remote resolution v4";

// An Xvfb screen split into two monitors side by side, the primary left.
class ResolutionsOnXvfb : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.errors();
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    x11_testing::run_x_tool(server_, {"xrandr", "--setmonitor", "*left", "624/165x768/203+0+0", "screen"});
    x11_testing::run_x_tool(server_, {"xrandr", "--setmonitor", "right", "400/106x500/132+624+0", "none"});
    Display* x = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(x, nullptr);
    left_ = std::to_string(XInternAtom(x, "left", True));
    right_ = std::to_string(XInternAtom(x, "right", True));
    XCloseDisplay(x);
    ASSERT_NE(left_, "0");
    ASSERT_NE(right_, "0");
  }

  void set_root(const std::string& property, const std::string& values) {
    x11_testing::run_x_tool(server_, {"xprop", "-root", "-f", property, "32c", "-set", property, values});
  }

  vexa_testing::flag_switch flag_{k_resolution_flag, true};
  x11_testing::xvfb server_{"1024x768x24"};
  std::string left_;
  std::string right_;
};

TEST_F(ResolutionsOnXvfb, LocalScreensComePrimaryFirstWithTheirUsableSize) {
  vskr::resolution::i_resolution_manager& manager = vskr::resolution::manager();
  EXPECT_EQ(text_of(manager.query_local()),
            "[{\"h\":768,\"name\":\"" + left_ + "\",\"w\":624},{\"h\":500,\"name\":\"" + right_ + "\",\"w\":400}]");
  // A panel along the top of the first desktop and one at the left of the
  // second; the current desktop's work area counts.
  set_root("_NET_WORKAREA", "0,24,1024,744,100,0,924,768");
  set_root("_NET_CURRENT_DESKTOP", "0");
  EXPECT_EQ(text_of(manager.query_local()),
            "[{\"h\":744,\"name\":\"" + left_ + "\",\"w\":624},{\"h\":476,\"name\":\"" + right_ + "\",\"w\":400}]");
  set_root("_NET_CURRENT_DESKTOP", "1");
  EXPECT_EQ(text_of(manager.query_local()),
            "[{\"h\":768,\"name\":\"" + left_ + "\",\"w\":524},{\"h\":500,\"name\":\"" + right_ + "\",\"w\":400}]");
  // A monitor the work area does not meet keeps its whole size.
  set_root("_NET_WORKAREA", "0,0,600,768");
  set_root("_NET_CURRENT_DESKTOP", "0");
  EXPECT_EQ(text_of(manager.query_local()),
            "[{\"h\":768,\"name\":\"" + left_ + "\",\"w\":600},{\"h\":500,\"name\":\"" + right_ + "\",\"w\":400}]");
}

TEST_F(ResolutionsOnXvfb, CurrentSizeOfANamedScreen) {
  vskr::resolution::i_resolution_manager& manager = vskr::resolution::manager();
  set_root("_NET_WORKAREA", "0,24,1024,744");
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {left_, "{\"h\":744,\"s\":100,\"w\":624}"},
      {right_, "{\"h\":476,\"s\":100,\"w\":400}"},
      // The capture driver's names, and names of nothing, match no screen.
      {"monitor:0", "{\"s\":100}"},
      {"", "{\"s\":100}"},
      {"left", "{\"s\":100}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(manager.current_for(c.name)), c.expected);
  }
}

TEST_F(ResolutionsOnXvfb, ModesCanBeNeitherListedNorChanged) {
  vskr::resolution::i_resolution_manager& manager = vskr::resolution::manager();
  EXPECT_EQ(vexa_testing::thrown_text([&] { manager.query_all(); }), "call not supported on mac");
  quorjson::element request;
  vskr::resolution::resolution_to_json(request, 800, 600);
  EXPECT_EQ(vexa_testing::thrown_text([&] { manager.change(request); }), "not supported on this platform");
  manager.finish();
}

TEST(ResolutionsWithoutDisplay, NoScreensAreReported) {
  const vexa_testing::flag_switch flag(k_resolution_flag, true);
  ::setenv("DISPLAY", ":65000", 1);
  vskr::resolution::i_resolution_manager& manager = vskr::resolution::manager();
  EXPECT_EQ(text_of(manager.query_local()), "[]");
  EXPECT_EQ(text_of(manager.current_for("1")), "{\"s\":100}");
}

}  // namespace
