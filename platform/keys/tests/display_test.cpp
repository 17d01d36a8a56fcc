#include "keys/right_alt.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros (None, Bool) would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "keys/keymap.h"
#include "x11_testing/x_servers.h"

namespace {

// Whether the display's answer becomes want within a generous bound: the
// tool's key event and our query travel on different connections.
bool becomes(const std::string& display, bool want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (keys::right_alt_held_on(display.c_str()) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A key held down on the display through xdotool while the object lives.
class held_key {
public:
  held_key(const x11_testing::xvfb& display, const char* keysym) : display_(display), keysym_(keysym) {
    x11_testing::run_x_tool(display_, {"xdotool", "keydown", keysym_});
  }
  ~held_key() { x11_testing::run_x_tool(display_, {"xdotool", "keyup", keysym_}); }
  held_key(const held_key&) = delete;
  held_key& operator=(const held_key&) = delete;

private:
  const x11_testing::xvfb& display_;
  std::string keysym_;
};

class KeysOnDisplay : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.errors(); }

  x11_testing::xvfb server_{"320x240x24"};
};

TEST_F(KeysOnDisplay, RightAltIsHeldWhileTheRightAltOrLevelThreeKeyIsDown) {
  const std::string display = server_.display();
  EXPECT_FALSE(keys::right_alt_held_on(display.c_str()));
  for (const char* keysym : {"Alt_R", "ISO_Level3_Shift"}) {
    SCOPED_TRACE(keysym);
    {
      const held_key key(server_, keysym);
      EXPECT_TRUE(becomes(display, true));
    }
    EXPECT_TRUE(becomes(display, false));
  }
  // The left Alt is no AltGr: held on its own it does not count.
  const held_key left(server_, "Alt_L");
  {
    const held_key right(server_, "Alt_R");
    EXPECT_TRUE(becomes(display, true));
  }
  EXPECT_TRUE(becomes(display, false));
}

TEST_F(KeysOnDisplay, ViewersLayoutFollowsTheDisplaysUntilOneIsSelected) {
  // The rule names as an X session's start writes them on the root window.
  Display* display = XOpenDisplay(server_.display().c_str());
  ASSERT_NE(display, nullptr);
  static const char names[] = "evdev\0pc105\0de\0\0";
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_XKB_RULES_NAMES", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(names), sizeof names - 1);
  XCloseDisplay(display);
  ::setenv("DISPLAY", server_.display().c_str(), 1);
  // The key right of the left Shift: y in German, z in English, w in French.
  constexpr uint32_t k_ab01 = 52;
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('y'));
  // The user switches the layout during the session.
  x11_testing::run_x_tool(server_, {"setxkbmap", "us"});
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('z'));
  keys::select_layout({"evdev", "pc105", "de", "", ""});
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('y'));
  x11_testing::run_x_tool(server_, {"setxkbmap", "fr"});
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('y'));
  ::unsetenv("DISPLAY");
}

TEST(RightAlt, NoDisplayMeansNotHeld) { EXPECT_FALSE(keys::right_alt_held_on(":4093")); }

}  // namespace
