#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "demo_process.h"
#include "support/desk_scene.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

// A desktop shared from one program to another through a local grid: the
// desk runs on an X display of the test's own and shares it as soon as the
// session connects; the client, on no display, views it in the frame its
// host hands out (the session demo's headless frames, written out as a
// picture) and sends its keys and clicks through that frame's input owner.

namespace {

using demo_program::demo_process;
using demo_program::joined;
using desk_scene::eventually;

// The client's picture of its frame; empty while none was written.
x11_testing::x_image client_picture(const std::string& path) {
  const std::string dump = vexa_testing::read_file(path);
  if (dump.empty()) return {};
  return x11_testing::parse_xwd(dump);
}

class DesktopGridView : public testing::Test {
protected:
  void SetUp() override {
    // The client runs on no display; only the desk gets the test's one.
    ::unsetenv("DISPLAY");
    ASSERT_EQ(desk_.errors(), "");
  }

  // Starts the desk (with the further connect actions given) and the
  // client that joins it with its picture and input files.
  void start_both(const std::vector<std::string>& connect_actions = {}) {
    const std::string code = desk_.start(connect_actions);
    ASSERT_FALSE(code.empty()) << desk_.lines();
    vexa_testing::write_file(input(), "");
    client_.emplace(desk_.grid(),
                    std::vector<std::string>{"client", "--code", code, "--desktop-bundle", VSKR_DESKTOP_PATH,
                                             "--frame-image", picture(), "--input", input(), "--quiet"},
                    desk_.folder().file("client"));
  }

  std::string picture() const { return desk_.folder().file("frame.xwd"); }
  std::string input() const { return desk_.folder().file("input"); }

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
    std::string differs;
    const bool shown = eventually([&] {
      differs = desk_scene::difference(client_picture(picture()), desk_.screen(), desk_.pointer());
      return differs.empty();
    });
    EXPECT_TRUE(shown) << differs << log_lines();
  }

  std::string log_lines() const { return desk_.lines() + "\nclient:" + joined(client_->lines()); }

  desk_scene::desk desk_;
  std::optional<demo_process> client_;
};

TEST_F(DesktopGridView, TheClientsFrameShowsTheDesksScreenTakesItsInputAndEndsWithTheStream) {
  const std::string window_id = desk_.paint_and_open_recorder();
  ASSERT_FALSE(window_id.empty());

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
  const x11_testing::x_image before = desk_.screen();
  desk_.move_window(window_id, 300, 220);
  ASSERT_FALSE(desk_scene::same(before, desk_.screen())) << "the move changed the desk's screen";
  expect_frame_shows_screen("after the window moved");

  // A click into the window where the client sees it, then a key, arrive
  // on the desk's display in the recorder window.
  send_input("click 380 280");
  send_input("key 0x61");
  const auto recorded = [&](const std::string& what) { return desk_.recorded().find(what) != std::string::npos; };
  EXPECT_TRUE(eventually([&] { return recorded("ButtonPress") && recorded("ButtonRelease"); }))
      << desk_.recorded() << log_lines();
  EXPECT_TRUE(eventually([&] { return recorded("keysym 0x61, a"); }))
      << desk_.recorded() << log_lines();
  EXPECT_EQ(desk_.pointer().x, 380);
  EXPECT_EQ(desk_.pointer().y, 280);

  // The page stops the view: the closed notice reaches the desk and the
  // view is deleted, while the session goes on until the desk ends it.
  send_input("view stop");
  EXPECT_FALSE(desk_.process().wait_for_line("log handle_cmds: cmd desk_connection_closed_0").empty()) << log_lines();
  EXPECT_FALSE(client_->wait_for_line("view id_1 deleted").empty()) << log_lines();
  EXPECT_EQ(desk_.stop(), 0) << log_lines();
  EXPECT_EQ(client_->wait_for_exit(), 0) << log_lines();
}

// Restart and resume asks the host for the desktop daemon's package, which
// the demo's session names beside the bundle it loaded.
TEST_F(DesktopGridView, RestartAndResumeFindsTheDaemonPackageBesideTheBundle) {
  start_both({"restart=check"});
  const std::string package = desk_.process().wait_for_line("log desktop: daemon package: ");
  const std::string bundle = VSKR_DESKTOP_PATH;
  EXPECT_EQ(package, "log desktop: daemon package: " + bundle.substr(0, bundle.rfind('/')) + "/vskr_daemon.json")
      << log_lines();
  EXPECT_EQ(desk_.stop(), 0) << log_lines();
  EXPECT_EQ(client_->wait_for_exit(), 0) << log_lines();
}

}  // namespace
