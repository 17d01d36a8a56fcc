#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_process.h"
#include "grid_process.h"
#include "testing/support.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/x_servers.h"

// A desktop shared from one program to another through a local grid: the
// desk runs on an X display of the test's own and shares it as soon as the
// session connects; the client, on no display, views it in the frame its
// host hands out (the session demo's headless frames, written out as a
// picture) and sends its keys and clicks through that frame's input owner.

namespace {

using demo_program::demo_process;
using demo_program::joined;

constexpr auto k_generous = std::chrono::seconds(60);

// The client's picture of its frame; empty while none was written.
x11_testing::x_image client_picture(const std::string& path) {
  const std::string dump = vexa_testing::read_file(path);
  if (dump.empty()) return {};
  return x11_testing::parse_xwd(dump);
}

bool same(const x11_testing::x_image& a, const x11_testing::x_image& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The desk draws its pointer into the stream, which the root window's
// picture leaves out: the pointer's box is not compared.
bool near_pointer(int32_t x, int32_t y, const vexa_abi::Point& pointer) {
  constexpr int32_t k_pointer_box = 32;
  return x >= pointer.x - k_pointer_box && x < pointer.x + k_pointer_box && y >= pointer.y - k_pointer_box &&
         y < pointer.y + k_pointer_box;
}

// Where the frame differs first from the screen away from the pointer; empty
// when it does not.
std::string difference(const x11_testing::x_image& frame, const x11_testing::x_image& screen,
                       const vexa_abi::Point& pointer) {
  if (frame.width != screen.width || frame.height != screen.height) {
    return "frame " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ", screen " +
           std::to_string(screen.width) + "x" + std::to_string(screen.height);
  }
  for (int32_t y = 0; y < frame.height; ++y)
    for (int32_t x = 0; x < frame.width; ++x)
      if (frame.at(x, y) != screen.at(x, y) && !near_pointer(x, y, pointer)) {
        char text[96];
        std::snprintf(text, sizeof text, "first at (%d, %d): frame %06x, screen %06x", x, y, frame.at(x, y),
                      screen.at(x, y));
        return text;
      }
  return {};
}

// Waits a generous while until check holds.
bool eventually(const std::function<bool()>& check) {
  const auto limit = std::chrono::steady_clock::now() + k_generous;
  while (!check()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class DesktopGridView : public testing::Test {
protected:
  void SetUp() override {
    // The client runs on no display; only the desk gets the test's one.
    ::unsetenv("DISPLAY");
    ASSERT_TRUE(desk_display_.ready()) << desk_display_.errors();
    ASSERT_NE(grid_.port(), 0) << grid_.errors();
  }

  // Starts the desk, which shares its display with control as soon as the
  // session is up (and takes the further connect actions given), and the
  // client that joins it with its picture and input files.
  void start_both(const std::vector<std::string>& connect_actions = {}) {
    std::vector<std::string> desk_args{"desk", "--desktop-bundle", VSKR_DESKTOP_PATH, "--display",
                                       desk_display_.display(), "--set", "app_on.connect.desktop.show=true",
                                       "--set", "app_on.connect.desktop.control=true", "--quiet"};
    for (const std::string& action : connect_actions) {
      desk_args.push_back("--set");
      desk_args.push_back("app_on.connect.desktop." + action);
    }
    desk_.emplace(grid_, desk_args, folder_.file("desk"));
    const std::string code = desk_->wait_for_line("code ");
    ASSERT_FALSE(code.empty()) << joined(desk_->lines());
    vexa_testing::write_file(input(), "");
    client_.emplace(grid_,
                    std::vector<std::string>{"client", "--code", code.substr(5), "--desktop-bundle", VSKR_DESKTOP_PATH,
                                             "--frame-image", picture(), "--input", input(), "--quiet"},
                    folder_.file("client"));
  }

  std::string picture() const { return folder_.file("frame.xwd"); }
  std::string input() const { return folder_.file("input"); }

  // Hands the client one input line, as its user's key or click.
  void send_input(const std::string& line) {
    const int fd = ::open(input().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string text = line + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Waits until the client's frame shows the desk's screen as it is now.
  void expect_frame_shows_screen(const char* when) {
    SCOPED_TRACE(when);
    x11_testing::x_client pointer(desk_display_.display());
    std::string differs;
    const bool shown = eventually([&] {
      differs = difference(client_picture(picture()), x11_testing::xwd_root(desk_display_), pointer.pointer());
      return differs.empty();
    });
    EXPECT_TRUE(shown) << differs << log_lines();
  }

  std::string log_lines() const {
    return "\ndesk:" + joined(desk_->lines()) + "\nclient:" + joined(client_->lines());
  }

  x11_testing::xvfb desk_display_{"640x480x24"};
  net_test::grid_process grid_{demo_program::desktop_scenario()};
  vexa_testing::temp_folder folder_;
  std::optional<demo_process> desk_;
  std::optional<demo_process> client_;
};

TEST_F(DesktopGridView, TheClientsFrameShowsTheDesksScreenTakesItsInputAndEndsWithTheStream) {
  // Something of the desk's own to see: bands of colour on the root.
  {
    x11_testing::x_client painter(desk_display_.display());
    painter.fill({0, 0, 640, 480}, 0x305070);
    painter.fill({20, 300, 200, 60}, 0xE0A020);
    painter.fill({400, 40, 120, 120}, 0x20C040);
  }
  // A window that records its keys and clicks, line by line.
  x11_testing::child recorder({"stdbuf", "-oL", "xev", "-name", "recorder", "-geometry", "160x120+60+60"},
                              {"DISPLAY=" + desk_display_.display()}, folder_.file("recorder"));
  const std::string window = x11_testing::run_x_tool(desk_display_, {"xdotool", "search", "--sync", "--name",
                                                                     "recorder"});
  ASSERT_FALSE(window.empty());
  const std::string window_id = window.substr(0, window.find('\n'));

  start_both();
  const std::string frame = client_->wait_for_line("frame ");
  ASSERT_FALSE(frame.empty()) << log_lines();
  EXPECT_EQ(frame.substr(frame.rfind(' ') + 1), "640x480") << "the frame has the desk's size";
  // The desk offers its best quality, which is 16-bit colour; the page's
  // choice of full colour and a refresh make the frame the screen's exact
  // copy.
  send_input("view quality ZRLE_24");
  send_input("view refresh");
  expect_frame_shows_screen("at the start");

  // The window moves on the desk; the client's frame follows.
  const x11_testing::x_image before = x11_testing::xwd_root(desk_display_);
  x11_testing::run_x_tool(desk_display_, {"xdotool", "windowmove", "--sync", window_id, "300", "220"});
  ASSERT_FALSE(same(before, x11_testing::xwd_root(desk_display_))) << "the move changed the desk's screen";
  expect_frame_shows_screen("after the window moved");

  // A click into the window where the client sees it, then a key, arrive
  // on the desk's display in the recorder window.
  send_input("click 380 280");
  send_input("key 0x61");
  const auto recorded = [&](const std::string& what) {
    return vexa_testing::read_file(folder_.file("recorder")).find(what) != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return recorded("ButtonPress") && recorded("ButtonRelease"); }))
      << vexa_testing::read_file(folder_.file("recorder")) << log_lines();
  EXPECT_TRUE(eventually([&] { return recorded("keysym 0x61, a"); }))
      << vexa_testing::read_file(folder_.file("recorder")) << log_lines();
  x11_testing::x_client pointer(desk_display_.display());
  EXPECT_EQ(pointer.pointer().x, 380);
  EXPECT_EQ(pointer.pointer().y, 280);

  // The page stops the view: the closed notice reaches the desk and the
  // view is deleted, while the session goes on until the desk ends it.
  send_input("view stop");
  EXPECT_FALSE(desk_->wait_for_line("log handle_cmds: cmd desk_connection_closed_0").empty()) << log_lines();
  EXPECT_FALSE(client_->wait_for_line("view id_1 deleted").empty()) << log_lines();
  ::kill(desk_->pid(), SIGTERM);
  EXPECT_EQ(desk_->wait_for_exit(), 0) << log_lines();
  EXPECT_EQ(client_->wait_for_exit(), 0) << log_lines();
}

// Restart and resume asks the host for the desktop daemon's package, which
// the demo's session names beside the bundle it loaded.
TEST_F(DesktopGridView, RestartAndResumeFindsTheDaemonPackageBesideTheBundle) {
  start_both({"restart=check"});
  const std::string package = desk_->wait_for_line("log desktop: daemon package: ");
  const std::string bundle = VSKR_DESKTOP_PATH;
  EXPECT_EQ(package, "log desktop: daemon package: " + bundle.substr(0, bundle.rfind('/')) + "/vskr_daemon.json")
      << log_lines();
  ::kill(desk_->pid(), SIGTERM);
  EXPECT_EQ(desk_->wait_for_exit(), 0) << log_lines();
  EXPECT_EQ(client_->wait_for_exit(), 0) << log_lines();
}

}  // namespace
