// The X11 capture driver against Xvfb servers of the tests' own: what a
// grab reports and reads, one monitor or all of them, the fallbacks
// without DAMAGE or MIT-SHM, reconfiguration, the cursor and the pointer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "vskr/frames/desktop_frame.h"
#include "vskr/frames/region.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/capture_driver.h"
#include "vskr_x11/monitors_list.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/x_servers.h"
// Last: Xlib's macros would take the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

namespace {

using vskr::x11_driver;
using x11_testing::x_client;

// The frame's pixels in r (capture coordinates).
std::vector<uint32_t> frame_pixels(vskr::desktop_frame& frame, const vexa_abi::Rect& r) {
  int32_t stride = 0;
  const uint8_t* pixels = frame.pixels(stride);
  std::vector<uint32_t> out;
  for (int y = r.y; y < r.y + r.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + ptrdiff_t(y) * stride);
    out.insert(out.end(), row + r.x, row + r.x + r.width);
  }
  return out;
}

bool covers(const vskr::Region& region, const vexa_abi::Rect& r) {
  vskr::Region rest(r);
  rest.subtract(region);
  return !rest.is_not_empty();
}

class CaptureDriver : public testing::Test {
protected:
  CaptureDriver() : previous_(vskr::x11::list_monitors) { vskr::x11::list_monitors = &vskr::x11::list_x11_monitors; }
  ~CaptureDriver() override {
    driver.reset();
    vskr::x11::list_monitors = previous_;
    unsetenv("DISPLAY");
  }

  // Xvfb with the options, $DISPLAY on it and the test's own connection.
  void serve(const std::vector<std::string>& options = {}, const std::string& screen = "640x480x24") {
    driver.reset();
    client.reset();
    server = std::make_unique<x11_testing::xvfb>(screen, options);
    ASSERT_TRUE(server->ready()) << server->errors();
    setenv("DISPLAY", server->display().c_str(), 1);
    client = std::make_unique<x_client>(server->display());
    ASSERT_TRUE(client->get());
  }

  void x_tool(const std::vector<std::string>& argv) { x11_testing::run_x_tool(*server, argv); }

  // Two monitors side by side without overlap: the primary one on the
  // right, the other on the left.
  void two_monitors() {
    x_tool({"xrandr", "--setmonitor", "*right", "400/100x480/120+240+0", "screen"});
    x_tool({"xrandr", "--setmonitor", "left", "240/60x480/120+0+0", "none"});
  }

  // A driver opened on the monitor of that index (-1: all), of the driver
  // kind given.
  void open(int32_t monitor, uint32_t kind = 0) {
    driver = vexa::refc_obj<x11_driver>(new x11_driver());
    vskr::encoder_settings settings;
    settings.select_monitor = monitor;
    settings.desktop_driver = kind;
    driver->set_settings(settings);
    driver->open();
  }

  // A grab once the minimum frame time has passed.
  vexa::refc_obj<vskr::desktop_frame> grab() {
    clock.advance(100);
    return driver->grab(vskr::grab_request{});
  }

  vexa_abi::Rect capture() {
    vexa_abi::Rect r;
    EXPECT_TRUE(driver->screen_info(&r, nullptr));
    return r;
  }

  vexa_testing::manual_clock clock;
  std::unique_ptr<x11_testing::xvfb> server;
  std::unique_ptr<x_client> client;
  vexa::refc_obj<x11_driver> driver;

private:
  vskr::x11::list_monitors_fn previous_;
};

// Each way of reading the screen: the first grab marks everything, a
// drawn rectangle comes in the next changed region, and the frame holds
// exactly the server's pixels.
TEST_F(CaptureDriver, DrawnRectangleComesInTheNextChangeWithTheServersPixels) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t kind;
    // Without DAMAGE the comparison reports whole tiles.
    bool exact;
  };
  const Case cases[] = {
      {"damage and shared memory", {}, 6, true},
      {"no DAMAGE", {"-extension", "DAMAGE"}, 2, false},
      {"no MIT-SHM", {"-extension", "MIT-SHM"}, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(serve(c.options));
    client->fill({0, 0, 640, 480}, 0x203040);
    open(-1);
    const vexa_abi::Rect whole{0, 0, 640, 480};
    EXPECT_EQ(capture(), whole);

    auto frame = grab();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->driver_kind, c.kind);
    EXPECT_EQ(frame->changed().extents(), whole);
    EXPECT_EQ(frame_pixels(*frame, whole), client->image(whole));

    const vexa_abi::Rect drawn{100, 90, 30, 20};
    client->fill(drawn, 0xC08010);
    frame = grab();
    EXPECT_TRUE(covers(frame->changed(), drawn));
    EXPECT_FALSE(covers(frame->changed(), whole));
    if (c.exact) {
      EXPECT_EQ(frame->changed().extents(), drawn);
    }
    EXPECT_EQ(frame_pixels(*frame, whole), client->image(whole));

    // Within 0.1 s of the last one a grab reports nothing new; the change
    // waits for the next.
    const vexa_abi::Rect second{300, 200, 8, 8};
    client->fill(second, 0x10E0E0);
    frame = driver->grab(vskr::grab_request{});
    EXPECT_FALSE(frame->changed().is_not_empty());
    frame = grab();
    EXPECT_TRUE(covers(frame->changed(), second));
    EXPECT_EQ(frame_pixels(*frame, second), client->image(second));

    // Nothing drawn, nothing reported.
    frame = grab();
    EXPECT_FALSE(frame->changed().is_not_empty());
  }
}

TEST_F(CaptureDriver, OneMonitorCapturesOnlyItself) {
  ASSERT_NO_FATAL_FAILURE(serve());
  two_monitors();
  client->fill({0, 0, 640, 480}, 0x000000);
  open(1);
  const vexa_abi::Rect left{0, 0, 240, 480};
  EXPECT_EQ(capture(), left);
  auto frame = grab();
  EXPECT_EQ(frame->width, 240);
  EXPECT_EQ(frame->height, 480);

  client->fill({300, 10, 50, 50}, 0xFF0000);
  frame = grab();
  EXPECT_FALSE(frame->changed().is_not_empty()) << "drawn on the other monitor";

  client->fill({200, 100, 100, 10}, 0x00FF00);
  frame = grab();
  EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{200, 100, 40, 10})) << "only its own part";
  EXPECT_EQ(frame_pixels(*frame, {0, 0, 240, 480}), client->image(left));

  // The primary monitor, at its own origin.
  open(0);
  EXPECT_EQ(capture(), (vexa_abi::Rect{240, 0, 400, 480}));
  frame = grab();
  client->fill({250, 5, 10, 10}, 0x0000FF);
  frame = grab();
  EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{10, 5, 10, 10}));
  EXPECT_EQ(frame_pixels(*frame, {10, 5, 10, 10}), client->image({250, 5, 10, 10}));
}

TEST_F(CaptureDriver, RemovedMonitorFallsBackToAllMonitorsAndANewScreenSizeANewFrame) {
  ASSERT_NO_FATAL_FAILURE(serve({}, "800x600x24"));
  x_tool({"xrandr", "--setmonitor", "*one", "400/100x600/150+0+0", "screen"});
  x_tool({"xrandr", "--setmonitor", "two", "400/100x600/150+400+0", "none"});
  open(1);
  EXPECT_EQ(capture(), (vexa_abi::Rect{400, 0, 400, 600}));
  const auto first = grab();

  x_tool({"xrandr", "--delmonitor", "two"});
  auto frame = grab();
  EXPECT_EQ(capture(), (vexa_abi::Rect{0, 0, 400, 600})) << "the stale name means all monitors: the one left";
  EXPECT_NE(frame.raw(), first.raw()) << "a new frame for the new rectangle";
  EXPECT_EQ(frame->width, 400);
  EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{0, 0, 400, 600}));
  EXPECT_EQ(frame_pixels(*frame, {0, 0, 400, 600}), client->image({0, 0, 400, 600}));

  // A smaller screen mode: RandR tells, and the next grab captures it.
  x_tool({"xrandr", "--delmonitor", "one"});
  x_tool({"xrandr", "--newmode", "small", "25.175", "640", "656", "752", "800", "480", "490", "492", "525"});
  x_tool({"xrandr", "--addmode", "screen", "small"});
  x_tool({"xrandr", "--output", "screen", "--mode", "small"});
  frame = grab();
  EXPECT_EQ(capture(), (vexa_abi::Rect{0, 0, 640, 480}));
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
  client->fill({600, 440, 40, 40}, 0x808080);
  frame = grab();
  EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{600, 440, 40, 40}));
  EXPECT_EQ(frame_pixels(*frame, {600, 440, 40, 40}), client->image({600, 440, 40, 40}));
}

// A monitor may be set larger than the screen: what the screen has is
// captured, the rest stays black, and no read asks the server for pixels
// it does not have.
TEST_F(CaptureDriver, MonitorBeyondTheScreenCapturesWhatTheScreenHas) {
  struct Case {
    uint32_t kind;
    vexa_abi::Rect reported;
  };
  // With DAMAGE the drawn square itself; comparing, its tiles.
  for (const Case& c : {Case{0, {600, 440, 40, 40}}, Case{1, {576, 384, 64, 96}}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_NO_FATAL_FAILURE(serve());
    x_tool({"xrandr", "--setmonitor", "*big", "800/200x600/150+0+0", "screen"});
    client->fill({0, 0, 640, 480}, 0x405060);
    open(0, c.kind);
    EXPECT_EQ(capture(), (vexa_abi::Rect{0, 0, 800, 600}));
    auto frame = grab();
    EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{0, 0, 640, 480}));
    EXPECT_EQ(frame_pixels(*frame, {0, 0, 640, 480}), client->image({0, 0, 640, 480}));
    EXPECT_EQ(frame_pixels(*frame, {640, 0, 160, 600}), std::vector<uint32_t>(160 * 600, 0));
    client->fill({600, 440, 40, 40}, 0xFFFFFF);
    frame = grab();
    EXPECT_EQ(frame->changed().extents(), c.reported);
    EXPECT_EQ(frame_pixels(*frame, {0, 0, 640, 480}), client->image({0, 0, 640, 480}));
  }
}

TEST_F(CaptureDriver, ScreenInfoAndGrabBeforeTheFirstOpen) {
  ASSERT_NO_FATAL_FAILURE(serve());
  driver = vexa::refc_obj<x11_driver>(new x11_driver());
  EXPECT_FALSE(driver->screen_info(nullptr, nullptr));
  EXPECT_THROW(driver->grab(vskr::grab_request{}), vexa::exception);
}

TEST_F(CaptureDriver, WithoutADisplayNoDriverIsMade) {
  setenv("DISPLAY", ":65000", 1);
  EXPECT_THROW(vskr::x11::create_x11_driver(vexa::executor{}), vexa::exception);
}

TEST_F(CaptureDriver, PollKindComparesPixelsAndChangingTheKindRestarts) {
  ASSERT_NO_FATAL_FAILURE(serve());
  open(-1);
  EXPECT_EQ(grab()->driver_kind, 6u);
  vskr::encoder_settings settings;
  settings.desktop_driver = 1;
  driver->set_settings(settings);
  auto frame = grab();
  EXPECT_EQ(frame->driver_kind, 2u);
  EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{0, 0, 640, 480})) << "a restart marks everything";
  client->fill({5, 5, 5, 5}, 0xFFFFFF);
  frame = grab();
  EXPECT_EQ(frame->changed().extents(), (vexa_abi::Rect{0, 0, 64, 64}));

  // Stopped, the driver keeps its last pixels and reports nothing.
  driver->close();
  client->fill({5, 5, 5, 5}, 0x000000);
  frame = grab();
  EXPECT_FALSE(frame->changed().is_not_empty());
}

TEST_F(CaptureDriver, LostServerFailsTheGrabNotTheProcess) {
  ASSERT_NO_FATAL_FAILURE(serve());
  open(-1);
  grab();
  client.reset();
  server.reset();
  bool failed = false;
  // The first request after the server went may still be answered from
  // what Xlib read before.
  for (int i = 0; i < 3 && !failed; ++i) {
    try {
      grab();
    } catch (const vskr::desktop_frame::grab_error& e) {
      failed = true;
      EXPECT_EQ(e.delay_ms(), 0);
      EXPECT_EQ(e.pause_type(), -1);
    }
  }
  EXPECT_TRUE(failed);
  driver.reset();
}

// A cursor of the test's own on the root window, made through Render from
// ARGB words with premultiplied alpha.
Cursor argb_cursor(Display* d, int width, int height, const std::vector<uint32_t>& argb, int hot_x, int hot_y) {
  const Window root = DefaultRootWindow(d);
  Pixmap pixmap = XCreatePixmap(d, root, unsigned(width), unsigned(height), 32);
  XImage* image = XCreateImage(d, nullptr, 32, ZPixmap, 0, nullptr, unsigned(width), unsigned(height), 32, 0);
  std::vector<uint32_t> words(argb);
  image->data = reinterpret_cast<char*>(words.data());
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(d, gc);
  Picture picture = XRenderCreatePicture(d, pixmap, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(d, picture, unsigned(hot_x), unsigned(hot_y));
  XRenderFreePicture(d, picture);
  XFreePixmap(d, pixmap);
  return cursor;
}

TEST_F(CaptureDriver, CursorIsReportedOnceNormalisedForPremultipliedPixels) {
  ASSERT_NO_FATAL_FAILURE(serve());
  // 8 x 8, transparent but for a 3 x 2 block of half-covered pixels at
  // (2, 3) and one nearly clear pixel, which the normalisation drops.
  std::vector<uint32_t> argb(64, 0);
  for (int y = 3; y < 5; ++y) {
    for (int x = 2; x < 5; ++x) argb[size_t(y) * 8 + x] = 0x80402010;
  }
  argb[0] = 0x20101010;
  Display* d = client->get();
  const Cursor cursor = argb_cursor(d, 8, 8, argb, 3, 4);
  XDefineCursor(d, client->root(), cursor);
  XWarpPointer(d, None, client->root(), 0, 0, 0, 0, 100, 100);
  XSync(d, False);

  vexa_testing::log_catcher log({"mac_driver"});
  open(-1);
  auto frame = grab();
  ASSERT_TRUE(frame->cursor_shape_changed);
  EXPECT_EQ(frame->cursor_width, 3);
  EXPECT_EQ(frame->cursor_height, 2);
  EXPECT_EQ(frame->cursor_hot_spot.x, 1);
  EXPECT_EQ(frame->cursor_hot_spot.y, 1);
  // Colours kept as they are: the words carry their alpha already.
  EXPECT_EQ(frame->cursor_pixels, std::vector<uint32_t>(6, 0xFF402010));
  EXPECT_EQ(frame->cursor_mask, (std::vector<uint8_t>{0xE0, 0xE0}));
  EXPECT_TRUE(frame->cursor_position_changed);
  EXPECT_EQ(frame->cursor_position.x, 100);
  EXPECT_EQ(frame->cursor_position.y, 100);

  frame = grab();
  EXPECT_FALSE(frame->cursor_shape_changed);
  EXPECT_FALSE(frame->cursor_position_changed);

  // The same picture as a new cursor: not reported again.
  const Cursor again = argb_cursor(d, 8, 8, argb, 3, 4);
  XDefineCursor(d, client->root(), again);
  XSync(d, False);
  frame = grab();
  EXPECT_FALSE(frame->cursor_shape_changed);

  // Another picture of the same size and hotspot is.
  argb[size_t(3) * 8 + 2] = 0xFF0000FF;
  const Cursor other = argb_cursor(d, 8, 8, argb, 3, 4);
  XDefineCursor(d, client->root(), other);
  XSync(d, False);
  frame = grab();
  ASSERT_TRUE(frame->cursor_shape_changed);
  EXPECT_EQ(frame->cursor_pixels[0], 0xFF0000FFu);

  size_t updates = 0;
  for (const std::string& line : log.snapshot()) updates += line.find("updating cursor: 8 x 8") != std::string::npos;
  EXPECT_EQ(updates, 2u);
}

// X button events that reach a window over the whole screen.
class button_recorder {
public:
  explicit button_recorder(Display* d) : d_(d) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, InputOnly, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(d, window_);
    XSync(d, False);
  }
  ~button_recorder() { XDestroyWindow(d_, window_); }

  // "+n" for a press of button n, "-n" for a release, in order.
  std::vector<std::string> take() {
    XSync(d_, False);
    std::vector<std::string> out;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ButtonPress) out.push_back("+" + std::to_string(e.xbutton.button));
      if (e.type == ButtonRelease) out.push_back("-" + std::to_string(e.xbutton.button));
    }
    return out;
  }

private:
  Display* d_;
  Window window_;
};

TEST_F(CaptureDriver, MouseLandsAtTheCaptureOriginPlusTheOffsetClamped) {
  ASSERT_NO_FATAL_FAILURE(serve());
  two_monitors();
  open(0);
  struct Case {
    vexa_abi::Point sent;
    vexa_abi::Point lands;
  };
  const Case cases[] = {
      {{10, 20}, {250, 20}},
      {{0, 0}, {240, 0}},
      {{399, 479}, {639, 479}},
      {{5000, -7}, {639, 0}},
      {{-100, 9000}, {240, 479}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent.x) + "," + std::to_string(c.sent.y));
    driver->mouse_event(0, c.sent);
    const vexa_abi::Point p = client->pointer();
    EXPECT_EQ(p.x, c.lands.x);
    EXPECT_EQ(p.y, c.lands.y);
    EXPECT_EQ(driver->cursor_position().x, c.lands.x - 240);
  }
  // The clamped points were stored as injected: jumping between them is
  // not the local user's movement. (The tracker counts from time 0, which
  // lies less than 3 s back early in a test run.)
  clock.advance(3001);
  for (int i = 0; i < 4; ++i) {
    driver->mouse_event(0, {i % 2 ? -500 : 5000, 0});
    EXPECT_FALSE(driver->local_user_active());
    clock.advance(10);
  }
  // A move of the local user's own is.
  XWarpPointer(client->get(), None, client->root(), 0, 0, 0, 0, 300, 300);
  XSync(client->get(), False);
  EXPECT_FALSE(driver->local_user_active()) << "one place is no movement yet";
  XWarpPointer(client->get(), None, client->root(), 0, 0, 0, 0, 600, 400);
  XSync(client->get(), False);
  EXPECT_TRUE(driver->local_user_active());
}

TEST_F(CaptureDriver, ButtonsAndWheelFollowTheTableAndAHeldButtonIsReleasedAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(serve());
  struct Step {
    uint8_t buttons;
    std::vector<std::string> events;
  };
  struct Case {
    const char* name;
    bool swap;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"plain",
       false,
       {{1, {"+1"}}, {0, {"-1"}}, {2, {"+2"}}, {4, {"-2", "+3"}}, {5, {"+1"}}, {0, {"-1", "-3"}}}},
      {"swapped", true, {{2, {"+3"}}, {4, {"-3", "+2"}}, {0, {"-2"}}}},
      {"wheel", false, {{8, {"+4", "-4"}}, {16, {"+5", "-5"}}, {1, {"+1"}}, {9, {"+4", "-4"}}, {0, {"-1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(-1);
    vskr::encoder_settings settings;
    settings.swap_mouse23_buttons = c.swap;
    driver->set_settings(settings);
    button_recorder recorder(client->get());
    for (const Step& s : c.steps) {
      SCOPED_TRACE(int(s.buttons));
      driver->mouse_event(s.buttons, {50, 60});
      EXPECT_EQ(recorder.take(), s.events);
    }
    driver.reset();
  }

  // The wheel neither moves the pointer nor changes the buttons.
  open(-1);
  button_recorder recorder(client->get());
  driver->mouse_event(0, {30, 40});
  driver->mouse_event(8, {200, 200});
  EXPECT_EQ(client->pointer().x, 30);
  EXPECT_EQ(client->pointer().y, 40);
  // A button the viewer still holds when the driver goes is let go.
  driver->mouse_event(4, {70, 80});
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"+4", "-4", "+3"}));
  driver.reset();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"-3"}));
}

}  // namespace
