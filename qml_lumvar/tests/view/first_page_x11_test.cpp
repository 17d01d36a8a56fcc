#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "install_tree.h"
#include "x11_windows.h"
#include "x11_testing/x_servers.h"

namespace {

using qml_lumvar_testing::install_tree;
using qml_lumvar_testing::run_result;
using x11_windows::mapped_window;
using x11_windows::window_area;

// The page's colour as its style file gives it.
uint32_t page_background() {
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/qml_lumvar/pages/qml_lib/style.js");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string style = text.str();
  if (!std::regex_search(style, match, std::regex("var background = \"#([0-9a-fA-F]{6})\""))) return 0xffffffff;
  return static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 16));
}

// Pixels of the area in colour.
long count_colour(const x11_testing::x_image& image, const window_area& area, uint32_t colour) {
  long count = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, image.height); ++y)
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, image.width); ++x)
      if ((image.at(x, y) & 0xffffff) == colour) ++count;
  return count;
}

// A display of the test's own and a program tree set to show on it, with
// the colour the page's style gives its background.
class FirstPageOnX : public testing::Test {
protected:
  void SetUp() override {
    background_ = page_background();
    ASSERT_NE(background_, 0xffffffffu) << "no background in the page style";
    ASSERT_TRUE(display_.ready()) << display_.errors();
    tree_.set_env("DISPLAY", display_.display());
    tree_.set_env("QT_QPA_PLATFORM", "xcb");
  }

  // The page is drawn some time after its window is mapped; most of the
  // window is its background, the rest its texts. Dumps until at least
  // half of the area shows the background or the deadline passes.
  void expect_page_colour(const window_area& area, const std::function<x11_testing::x_image()>& dump) {
    const long pixels = long{area.width} * area.height;
    long shown = 0;
    while (shown < pixels / 2 && std::chrono::steady_clock::now() < deadline_)
      shown = count_colour(dump(), area, background_);
    EXPECT_GE(shown, pixels / 2) << "of " << pixels << " pixels; " << tree_.trace();
  }

  const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint32_t background_ = 0;
  x11_testing::xvfb display_{"1024x768x24"};
  install_tree tree_;
};

// On a real X display the first page is a mapped window of its title that
// shows its colour, and SIGTERM still ends the program with 0 and a log
// that ends with the termination and the exit.
TEST_F(FirstPageOnX, TheFirstPageIsShownInItsColourAndSigtermEndsTheProgram) {
  auto program = tree_.start({});

  std::optional<window_area> window;
  while (!window && std::chrono::steady_clock::now() < deadline_) window = mapped_window(display_, "Quor Lumvar");
  ASSERT_TRUE(window) << tree_.trace();
  ASSERT_GT(window->width, 0);
  ASSERT_GT(window->height, 0);
  expect_page_colour(*window, [&] { return x11_testing::xwd_root(display_); });

  program->signal(SIGTERM);
  const run_result r = program->wait();
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string log = tree_.trace();
  const size_t terminate = log.find("qml: terminate");
  ASSERT_NE(terminate, std::string::npos) << log;
  const size_t exit_line = log.rfind("main: exit\n");
  ASSERT_NE(exit_line, std::string::npos) << log;
  EXPECT_GT(exit_line, terminate);
  EXPECT_EQ(exit_line + std::string("main: exit\n").size(), log.size()) << log;
}

// Started to join at once with its grid unreachable, the program shows a
// "Connection Error" box beside the first page, which still shows its
// colour; the session's window, up only while the session is with its
// peer, never opens. Its own window is dumped: a dump of the root shows
// black where a later window lies wholly inside an older one of the same
// origin on a server without a window manager, whatever the program draws
// (a plain Qt program of two windows shows it as well), while the server's
// frame buffer holds the page.
TEST_F(FirstPageOnX, TheFirstPageStartedToJoinShowsItsColourBesideTheConnectionError) {
  // Port 1 of the loopback refuses: the grid cannot be reached.
  tree_.write("conf/configuration.ini",
              "[QuorLumvar]\ngrid_conf=local\ngrid_id=local-grid\nconnect=127.0.0.1:1\ntcp_ports=1\n");
  auto program = tree_.start({"--connect", "123456789"});

  std::optional<window_area> box, window;
  while ((!box || !window) && std::chrono::steady_clock::now() < deadline_) {
    if (!box) box = mapped_window(display_, "Connection Error");
    if (!window) window = mapped_window(display_, "Quor Lumvar");
  }
  ASSERT_TRUE(box) << tree_.trace();
  ASSERT_TRUE(window) << tree_.trace();
  EXPECT_FALSE(mapped_window(display_, "Quor Lumvar Client 123456789")) << tree_.trace();
  ASSERT_GT(window->width, 0);
  ASSERT_GT(window->height, 0);
  const window_area own{0, 0, window->width, window->height, window->id};
  expect_page_colour(own, [&] {
    return x11_testing::parse_xwd(
        x11_testing::run_x_tool(display_, {"xwd", "-silent", "-id", std::to_string(window->id)}));
  });
}

}  // namespace
