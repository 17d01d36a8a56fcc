// What the X11 capture driver hands on: keys to the key injector, the
// clipboard both ways, injected input as user activity to the power state,
// and its settings to the plain-background optimisation holds. One Xvfb
// for the whole program, since the main loop opens $DISPLAY once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_x11/main_loop.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/background_hold.h"
#include "vskr_x11/capture_driver.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/program_display.h"
#include "x11_testing/x_servers.h"
// Last: Xlib's macros would take the test framework's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using platform_x11::run_with_main_loop;
using vskr::x11_driver;

const testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_testing::program_display_environment("320x240x24"));

const x11_testing::xvfb& server() { return x11_testing::program_display(); }

vexa::refc_obj<x11_driver> opened_driver() {
  const vexa::refc_obj<x11_driver> driver(new x11_driver());
  driver->set_settings(vskr::encoder_settings{});
  driver->open();
  return driver;
}

bool key_down(Display* d, KeySym symbol) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  const KeyCode code = XKeysymToKeycode(d, symbol);
  return (keys[code / 8] >> (code % 8)) & 1;
}

// The injector's connection is not ours: the server may handle what it
// posted after our next request.
bool key_becomes(Display* d, KeySym symbol, bool down) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (key_down(d, symbol) != down) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(CaptureDriverFacilities, KeysReachTheDisplay) {
  run_with_main_loop([] {
    x11_testing::x_client client(server().display());
    const auto driver = opened_driver();
    driver->key_event(true, 0, XK_b);
    EXPECT_TRUE(key_becomes(client.get(), XK_b, true));
    driver->key_event(false, 0, XK_b);
    EXPECT_TRUE(key_becomes(client.get(), XK_b, false));
  });
}

TEST(CaptureDriverFacilities, ClipboardTravelsBothWaysAndTheViewersTextIsNotReportedBack) {
  run_with_main_loop([] {
    vexa_testing::manual_clock clock;
    const auto driver = opened_driver();
    const auto grab = [&] {
      clock.advance(100);
      return driver->grab(vskr::grab_request{});
    };
    const x11_testing::scratch folder;
    std::ofstream(folder.file("clip")) << "copied here";
    x11_testing::run_x_tool(server(), {"xclip", "-selection", "clipboard", "-i", folder.file("clip")});
    // The new owner's text reaches the main loop in its own time.
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reported && std::chrono::steady_clock::now() < deadline) {
      const auto frame = grab();
      reported = frame->clipboard_changed;
      if (reported) {
        EXPECT_EQ(frame->clipboard_text, "copied here");
      }
    }
    EXPECT_TRUE(reported);
    EXPECT_FALSE(grab()->clipboard_changed) << "reported once";

    driver->set_clipboard(vskr::clipboard_record{"from the viewer"});
    EXPECT_EQ(x11_testing::run_x_tool(server(), {"xclip", "-selection", "clipboard", "-o"}), "from the viewer");
    EXPECT_FALSE(grab()->clipboard_changed) << "the viewer's own text";
  });
}

// What the power state is asked for, recorded.
class recording_power : public vskr::x11::power_facility {
public:
  explicit recording_power(std::vector<std::string>& calls) : calls_(calls) {}
  uint32_t create_assertion(const std::string& type, const std::string&, uint32_t& id) override {
    calls_.push_back("create " + type);
    id = ++next_;
    return 0;
  }
  void release_assertion(uint32_t) override { calls_.push_back("release"); }
  uint32_t declare_user_activity(const std::string&, uint32_t&) override {
    calls_.push_back("declare");
    return 0;
  }

private:
  std::vector<std::string>& calls_;
  uint32_t next_ = 0;
};

size_t count_of(const std::vector<std::string>& calls, const std::string& call) {
  size_t n = 0;
  for (const std::string& c : calls) n += c == call;
  return n;
}

TEST(CaptureDriverFacilities, InjectedInputIsUserActivityAndTheAssertionsLastAsLongAsTheDriver) {
  run_with_main_loop([] {
    vexa_testing::flag_switch managed("2022-11-25 LIB-1301 power management", true);
    vexa_testing::manual_clock clock;
    clock.advance(300000);
    std::vector<std::string> calls;
    {
      const vexa::refc_obj<x11_driver> driver(new x11_driver(std::make_unique<recording_power>(calls)));
      EXPECT_EQ(count_of(calls, "declare"), 1u) << "once when the driver starts";
      EXPECT_EQ(count_of(calls, "release"), 1u) << "the momentary assertion";
      driver->set_settings(vskr::encoder_settings{});
      driver->open();
      clock.advance(300000);
      // A burst declares once.
      driver->mouse_event(0, {10, 10});
      driver->mouse_event(0, {20, 10});
      driver->key_event(true, 0, XK_c);
      driver->key_event(false, 0, XK_c);
      EXPECT_EQ(count_of(calls, "declare"), 2u);
      EXPECT_EQ(count_of(calls, "release"), 2u);
    }
    // Display, system and user assertions, all let go with the driver.
    EXPECT_EQ(count_of(calls, "create NoDisplaySleepAssertion"), 1u);
    EXPECT_EQ(count_of(calls, "create PreventSystemSleep"), 1u);
    EXPECT_EQ(count_of(calls, "release"), 5u);
  });
}

std::vector<bool>* g_optimised = nullptr;
void record_optimise(bool restore) { g_optimised->push_back(restore); }

// The holds of every driver and both settings share one count: the first
// removes the backgrounds, the last puts them back.
TEST(CaptureDriverFacilities, OptimisationStaysOnWhileAnyHoldOfAnyDriverIsHeld) {
  std::vector<bool> calls;
  g_optimised = &calls;
  const auto previous = vskr::x11::optimize_backgrounds;
  vskr::x11::optimize_backgrounds = &record_optimise;
  run_with_main_loop([&] {
    vskr::encoder_settings s;
    auto first = opened_driver();
    EXPECT_EQ(calls, std::vector<bool>{false}) << "the first settings ask for plain backgrounds";
    EXPECT_EQ(vskr::x11::optimisation_hold::count(), 1) << "the effects setting was on from the start";
    s.disable_effects = false;
    first->set_settings(s);
    s.disable_effects = true;
    first->set_settings(s);
    EXPECT_EQ(vskr::x11::optimisation_hold::count(), 2) << "back on, it takes its hold";
    s.disable_background = false;
    first->set_settings(s);
    auto second = opened_driver();
    EXPECT_EQ(vskr::x11::optimisation_hold::count(), 2);
    first.reset();
    EXPECT_EQ(calls, std::vector<bool>{false});
    second.reset();
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(vskr::x11::optimisation_hold::count(), 0);
  });
  vskr::x11::optimize_backgrounds = previous;
}

}  // namespace
