#include "vskr_x11/whiteboard.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_x11/main_loop.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "x11_testing/program_display.h"
#include "x11_testing/x_servers.h"
// After gtest, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace {

using platform_x11::run_with_main_loop;
using vexa_abi::Point;
using x11_testing::x_image;

constexpr uint32_t k_red = 0xFF0000;
constexpr uint32_t k_blue = 0x0000FF;
constexpr uint32_t k_green = 0x00FF00;

const testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_testing::program_display_environment("640x480x24"));

const x11_testing::xvfb& server() { return x11_testing::program_display(); }

x_image capture() { return x11_testing::xwd_root(server()); }

void run_tool(const std::vector<std::string>& argv) { x11_testing::run_x_tool(server(), argv); }

// Whether the condition holds within a generous bound.
bool becomes(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool shows(const Point& p, uint32_t colour) {
  return becomes([&] { return capture().at(p.x, p.y) == colour; });
}

bool looks_like(const x_image& picture) {
  return becomes([&] { return capture().pixels == picture.pixels; });
}

// The distance of p from the segment a-b.
double distance(const Point& p, const Point& a, const Point& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// A connection of the test's own, as another client of the display.
class client {
public:
  client() : display_(XOpenDisplay(server().display().c_str())) {}
  ~client() { XCloseDisplay(display_); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  Display* get() const { return display_; }

  // The viewable whiteboard windows, topmost last.
  std::vector<Window> boards() const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      char* name = nullptr;
      if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
          XFetchName(display_, children[i], &name) && name) {
        if (std::string(name) == "whiteboard") found.push_back(children[i]);
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // A window over the whole screen that records clicks, like an
  // application below the board.
  Window clickable() {
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask;
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 640, 480, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    XMapRaised(display_, window);
    XSync(display_, False);
    return window;
  }

  bool clicked(Window window) {
    XSync(display_, False);
    XEvent event;
    return XCheckWindowEvent(display_, window, ButtonPressMask, &event);
  }

private:
  Display* const display_;
};

// A stroke of the viewer's through (150, 125).
const Point k_from{100, 100};
const Point k_to{200, 150};
const Point k_middle{150, 125};

void draw_stroke(vskr::whiteboard_driver& board) {
  board.pointer_event(0x01, k_from);
  board.pointer_event(0x01, k_to);
  board.pointer_event(0x00, k_to);
}

// Drags the local mouse along the stroke.
void drag_stroke() {
  run_tool({"xdotool", "mousemove", "100", "100", "mousedown", "1", "mousemove", "150", "125", "mousemove", "200",
            "150", "mouseup", "1"});
}

TEST(Whiteboard, AStrokeChangesTheScreenOnlyInItsOwnPixelsAndGoesWithTheBoard) {
  vexa_testing::log_catcher log({"whiteboard", "x11", "main_loop"});
  Window window = 0;
  run_with_main_loop([&] {
    client other;
    const x_image bare = capture();
    vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(0);
    draw_stroke(*board);
    ASSERT_TRUE(shows(k_middle, k_red));
    ASSERT_EQ(other.boards().size(), 1u);
    window = other.boards().front();

    const x_image shown = capture();
    size_t changed = 0;
    for (int32_t y = 0; y < shown.height; ++y) {
      for (int32_t x = 0; x < shown.width; ++x) {
        if (shown.at(x, y) == bare.at(x, y)) continue;
        ++changed;
        ASSERT_EQ(shown.at(x, y), k_red) << x << "," << y;
        ASSERT_LE(distance({x, y}, k_from, k_to), 2.5) << x << "," << y;
      }
    }
    // About three pixels across the stroke's length.
    EXPECT_GT(changed, 250u);

    board = {};
    EXPECT_TRUE(looks_like(bare));
  });
  // No protocol error on the way.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"whiteboard: creating window",
                                                 "whiteboard: created window \"{{0, 0}, {640, 480}}\" (" +
                                                     std::to_string(window) + ") (err:0 )",
                                                 "whiteboard: closing window"}));
}

TEST(Whiteboard, ClicksPassThroughTheRemoteBoardAndTheLocalBoardTakesThemAndTheFocus) {
  struct Case {
    uint8_t kind;
    bool reaches_below;
    uint32_t stroke;
  };
  for (const Case& c : {Case{0, true, k_red}, Case{1, false, k_blue}}) {
    SCOPED_TRACE(int(c.kind));
    run_with_main_loop([&] {
      client other;
      const Window below = other.clickable();
      XSetInputFocus(other.get(), below, RevertToPointerRoot, CurrentTime);
      const vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(c.kind);
      if (c.kind == 0) {
        draw_stroke(*board);
      } else {
        board->set_mode(0x20);
      }
      ASSERT_TRUE(becomes([&] { return !other.boards().empty(); }));
      drag_stroke();
      ASSERT_TRUE(shows(k_middle, c.stroke));
      EXPECT_EQ(other.clicked(below), c.reaches_below);

      Window focus = 0;
      int revert = 0;
      XGetInputFocus(other.get(), &focus, &revert);
      if (c.reaches_below) {
        EXPECT_EQ(focus, below);
      } else {
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(other.get(), focus, &attributes));
        EXPECT_EQ(attributes.c_class, InputOnly);
      }
      XDestroyWindow(other.get(), below);
    });
  }
}

TEST(Whiteboard, EscapeOnTheLocalBoardClearsAndClosesIt) {
  run_with_main_loop([] {
    client other;
    const x_image bare = capture();
    const vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(1);
    board->set_mode(0x20);
    ASSERT_TRUE(becomes([&] { return !other.boards().empty(); }));
    drag_stroke();
    ASSERT_TRUE(shows(k_middle, k_blue));
    run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(becomes([&] { return other.boards().empty(); }));
    EXPECT_TRUE(looks_like(bare));
  });
}

TEST(Whiteboard, ANewScreenRectangleMovesTheOpenBoardWithItsStrokes) {
  run_with_main_loop([] {
    const vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(0);
    draw_stroke(*board);
    ASSERT_TRUE(shows(k_middle, k_red));
    board->set_screen_rect({50, 40, 400, 300});
    EXPECT_TRUE(shows({k_middle.x + 50, k_middle.y + 40}, k_red));
    EXPECT_NE(capture().at(k_middle.x, k_middle.y), k_red);
  });
}

TEST(Whiteboard, StrokesOlderThanTheTimeoutGoAndTheBoardClosesWithTheLast) {
  vexa_testing::manual_clock clock;
  run_with_main_loop([&] {
    client other;
    const x_image bare = capture();
    const vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(0);
    board->set_timeout(3);
    draw_stroke(*board);
    ASSERT_TRUE(shows(k_middle, k_red));
    // The half-second timer looks at the strokes' age.
    clock.advance(4000);
    EXPECT_TRUE(becomes([&] { return other.boards().empty(); }));
    EXPECT_TRUE(looks_like(bare));
  });
}

void write_png(const std::string& path, int32_t width, int32_t height, uint32_t argb) {
  std::vector<uint8_t> rgba;
  for (int32_t i = 0; i < width * height; ++i) {
    for (const int shift : {16, 8, 0, 24}) rgba.push_back(uint8_t(argb >> shift));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) << image.message;
}

TEST(Whiteboard, ThePointerIsTheViewersPictureOrElseARedCross) {
  const x11_testing::scratch folder;
  write_png(folder.file("mark.png"), 6, 6, 0xFF000000 | k_green);
  write_png(folder.file("huge.png"), 600, 2, 0xFF000000 | k_green);
  std::ofstream(folder.file("broken.png")) << "not a picture";
  struct Case {
    const char* name;
    std::string file;
    bool picture;
  };
  const std::vector<Case> cases = {
      {"none", "", false},
      {"picture", folder.file("mark.png"), true},
      {"beyond the size cap", folder.file("huge.png"), false},
      {"not a PNG", folder.file("broken.png"), false},
      {"missing", folder.file("missing.png"), false},
  };
  const Point at{300, 200};
  run_with_main_loop([&] {
    const x_image bare = capture();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(0);
      board->set_pointer(vexa::refc_obj<vskr::whiteboard_pointer>(new vskr::whiteboard_pointer(c.file)));
      board->pointer_event(0x81, at);
      board->pointer_event(0x80, at);
      if (c.picture) {
        EXPECT_TRUE(shows({at.x + 3, at.y + 3}, k_green));
        EXPECT_NE(capture().at(at.x - 8, at.y), k_red);
      } else {
        // The arms reach 10 pixels from the position each way.
        EXPECT_TRUE(shows({at.x - 8, at.y}, k_red));
        const x_image shown = capture();
        EXPECT_EQ(shown.at(at.x + 8, at.y), k_red);
        EXPECT_EQ(shown.at(at.x, at.y - 8), k_red);
        EXPECT_EQ(shown.at(at.x, at.y + 8), k_red);
        EXPECT_EQ(shown.at(at.x + 8, at.y + 8), bare.at(at.x + 8, at.y + 8));
      }
      board = {};
      EXPECT_TRUE(looks_like(bare));
    }
  });
}

// Where a compositor runs (it owns _NET_WM_CM_S0), the board is translucent
// and the local board veils the whole screen.
TEST(Whiteboard, UnderACompositorTheBoardIsTranslucentAndTheLocalBoardVeilsTheScreen) {
  struct Case {
    bool compositor;
    uint8_t kind;
    int depth;
    bool veiled;
  };
  for (const Case& c : {Case{false, 0, 24, false}, Case{false, 1, 24, false}, Case{true, 0, 32, false},
                        Case{true, 1, 32, true}}) {
    SCOPED_TRACE(testing::Message() << "compositor " << c.compositor << ", kind " << int(c.kind));
    run_with_main_loop([&] {
      client other;
      const Atom manager = XInternAtom(other.get(), "_NET_WM_CM_S0", False);
      const Window owner = XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 0, 0, 1, 1, 0, 0, 0);
      if (c.compositor) XSetSelectionOwner(other.get(), manager, owner, CurrentTime);
      XSync(other.get(), False);

      const vexa::refc_obj<vskr::whiteboard_driver> board = vskr::x11::create_x11_whiteboard(c.kind);
      draw_stroke(*board);
      ASSERT_TRUE(becomes([&] { return !other.boards().empty(); }));
      const Window window = other.boards().back();
      XWindowAttributes attributes{};
      ASSERT_TRUE(XGetWindowAttributes(other.get(), window, &attributes));
      EXPECT_EQ(attributes.depth, c.depth);

      Atom type = 0;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(other.get(), window, XInternAtom(other.get(), "_NET_WM_WINDOW_OPACITY", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data);
      if (c.compositor) {
        ASSERT_EQ(count, 1u);
        // Xlib hands 32-bit items over in longs, sign-extended.
        EXPECT_EQ(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFu, static_cast<unsigned long>(0.9 * 0xFFFFFFFFu));
      } else {
        EXPECT_EQ(count, 0u);
      }
      if (data) XFree(data);

      // The bounding region: the stroke's pixels, or the whole window.
      EXPECT_TRUE(becomes([&] {
        int rectangles = 0;
        int ordering = 0;
        XRectangle* region = XShapeGetRectangles(other.get(), window, ShapeBounding, &rectangles, &ordering);
        const bool whole = rectangles == 1 && region[0].width == attributes.width &&
                           region[0].height == attributes.height;
        const bool stroke = rectangles > 1;
        if (region) XFree(region);
        return c.veiled ? whole : stroke;
      }));
      XDestroyWindow(other.get(), owner);
      XSync(other.get(), False);
    });
  }
}

}  // namespace
