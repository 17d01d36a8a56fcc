#include "keys/right_alt.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
// -displayfd once it accepts connections; stopped by its pid.
class x_server {
public:
  x_server() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "320x240x24"},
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

void wait_for(pid_t pid) {
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// A key pressed through xdotool. The server may let go of a client's keys
// when it disconnects, so the xdotool that pressed it stays until the key
// is released explicitly.
class held_key {
public:
  held_key(const std::string& display, const char* keysym)
      : display_(display),
        keysym_(keysym),
        pid_(spawn({"env", "DISPLAY=" + display, "xdotool", "keydown", keysym, "sleep", "120"})) {}
  ~held_key() {
    wait_for(spawn({"env", "DISPLAY=" + display_, "xdotool", "keyup", keysym_}));
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    wait_for(pid_);
  }
  held_key(const held_key&) = delete;
  held_key& operator=(const held_key&) = delete;

  bool started() const { return pid_ > 0; }

private:
  std::string display_;
  std::string keysym_;
  pid_t pid_;
};

TEST(RightAlt, HeldWhileTheRightAltOrLevelThreeKeyIsDownOnTheDisplay) {
  x_server server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string& display = server.display();
  EXPECT_FALSE(keys::right_alt_held_on(display.c_str()));
  for (const char* keysym : {"Alt_R", "ISO_Level3_Shift"}) {
    SCOPED_TRACE(keysym);
    {
      held_key key(display, keysym);
      ASSERT_TRUE(key.started());
      EXPECT_TRUE(becomes(display, true));
    }
    EXPECT_TRUE(becomes(display, false));
  }
  // The left Alt is no AltGr: held on its own it does not count.
  held_key left(display, "Alt_L");
  {
    held_key right(display, "Alt_R");
    EXPECT_TRUE(becomes(display, true));
  }
  EXPECT_TRUE(becomes(display, false));
}

TEST(RightAlt, NoDisplayMeansNotHeld) { EXPECT_FALSE(keys::right_alt_held_on(":4093")); }

}  // namespace
