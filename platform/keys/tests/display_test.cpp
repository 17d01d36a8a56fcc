#include "keys/right_alt.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros (None, Bool) would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "keys/keymap.h"

namespace {

// Starts argv; -1 when it cannot. Spawned, not forked, as the test runs
// threads.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// An X server of the test's own on a free display, which it names through
// -displayfd once it accepts connections; stopped by its pid. It keeps its
// state when its last client goes, as a session's server does.
class x_server {
public:
  x_server() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"},
                 &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~x_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  x_server(const x_server&) = delete;
  x_server& operator=(const x_server&) = delete;

  const std::string& display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

// Whether the display's answer becomes want within a generous bound.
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
  held_key(const std::string& display, const char* keysym) : display_(display), keysym_(keysym) {
    started_ = xdotool("keydown") == 0;
  }
  ~held_key() { xdotool("keyup"); }
  held_key(const held_key&) = delete;
  held_key& operator=(const held_key&) = delete;

  bool started() const { return started_; }

private:
  int xdotool(const char* command) {
    const pid_t pid = spawn({"env", "DISPLAY=" + display_, "xdotool", command, keysym_});
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string display_;
  std::string keysym_;
  bool started_ = false;
};

TEST(RightAlt, HeldWhileTheRightAltOrLevelThreeKeyIsDownOnTheDisplay) {
  x_server server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string& display = server.display();
  EXPECT_FALSE(keys::right_alt_held_on(display.c_str()));
  for (const char* keysym : {"Alt_R", "ISO_Level3_Shift"}) {
    SCOPED_TRACE(keysym);
    {
      const held_key key(display, keysym);
      ASSERT_TRUE(key.started());
      EXPECT_TRUE(becomes(display, true));
    }
    EXPECT_TRUE(becomes(display, false));
  }
  // The left Alt is no AltGr: held on its own it does not count.
  const held_key left(display, "Alt_L");
  ASSERT_TRUE(left.started());
  {
    const held_key right(display, "Alt_R");
    EXPECT_TRUE(becomes(display, true));
  }
  EXPECT_TRUE(becomes(display, false));
}

TEST(ViewerLayout, IsTheLayoutTheDisplayRunsUntilOneIsSelected) {
  x_server server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  // The rule names as an X session's start writes them on the root window.
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  static const char names[] = "evdev\0pc105\0de\0\0";
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_XKB_RULES_NAMES", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(names), sizeof names - 1);
  XCloseDisplay(display);
  ::setenv("DISPLAY", server.display().c_str(), 1);
  constexpr uint32_t k_ab01 = 52;
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('y'));
  keys::select_layout({"evdev", "pc105", "us", "", ""});
  EXPECT_EQ(keys::current_keymap()->keysym(k_ab01, 0), static_cast<uint32_t>('z'));
  ::unsetenv("DISPLAY");
}

TEST(RightAlt, NoDisplayMeansNotHeld) { EXPECT_FALSE(keys::right_alt_held_on(":4093")); }

}  // namespace
