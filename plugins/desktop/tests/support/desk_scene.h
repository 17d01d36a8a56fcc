#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_process.h"
#include "grid_process.h"
#include "testing/support.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/x_servers.h"

// The sharing side of a desktop shown through a local grid: the desk runs
// the session demo with the desktop bundle on an X display of the test's
// own, with bands of colour on its root and a window that records its keys
// and clicks, and shares that display with control as soon as the session
// connects. Whoever views it compares its picture with the desk's screen.

namespace desk_scene {

constexpr auto k_generous = std::chrono::seconds(60);

inline bool same(const x11_testing::x_image& a, const x11_testing::x_image& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The desk draws its pointer into the stream, which the root window's
// picture leaves out: the pointer's box is not compared.
inline bool near_pointer(int32_t x, int32_t y, const vexa_abi::Point& pointer) {
  constexpr int32_t k_pointer_box = 32;
  return x >= pointer.x - k_pointer_box && x < pointer.x + k_pointer_box && y >= pointer.y - k_pointer_box &&
         y < pointer.y + k_pointer_box;
}

// Where the picture differs first from the screen away from the pointer;
// empty when it does not. Only the colour bytes count.
inline std::string difference(const x11_testing::x_image& picture, const x11_testing::x_image& screen,
                              const vexa_abi::Point& pointer) {
  if (picture.width != screen.width || picture.height != screen.height) {
    return "picture " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + ", screen " +
           std::to_string(screen.width) + "x" + std::to_string(screen.height);
  }
  for (int32_t y = 0; y < picture.height; ++y)
    for (int32_t x = 0; x < picture.width; ++x) {
      const uint32_t seen = picture.at(x, y) & 0xFFFFFF;
      const uint32_t shown = screen.at(x, y) & 0xFFFFFF;
      if (seen != shown && !near_pointer(x, y, pointer)) {
        char text[96];
        std::snprintf(text, sizeof text, "first at (%d, %d): picture %06x, screen %06x", x, y, seen, shown);
        return text;
      }
    }
  return {};
}

// Waits a generous while until check holds, calling turn between checks
// (by default a short pause; a GUI test turns its loop there).
inline bool eventually(const std::function<bool()>& check, const std::function<void()>& turn = {}) {
  const auto limit = std::chrono::steady_clock::now() + k_generous;
  while (!check()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (turn) {
      turn();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

class desk {
public:
  static constexpr int32_t k_width = 640;
  static constexpr int32_t k_height = 480;

  desk() = default;
  desk(const desk&) = delete;
  desk& operator=(const desk&) = delete;

  // Empty when the display and the grid are up, else what went wrong.
  std::string errors() const {
    if (!display_.ready()) return "display: " + display_.errors();
    if (grid_.port() == 0) return "grid: " + grid_.errors();
    return {};
  }
  const x11_testing::xvfb& display() const { return display_; }
  net_test::grid_process& grid() { return grid_; }
  const vexa_testing::temp_folder& folder() const { return folder_; }

  // Something of the desk's own to see: bands of colour on the root; and a
  // window at 60,60 that records its keys and clicks, line by line. The
  // window's id, or empty when it did not appear.
  std::string paint_and_open_recorder() {
    {
      x11_testing::x_client painter(display_.display());
      painter.fill({0, 0, k_width, k_height}, 0x305070);
      painter.fill({20, 300, 200, 60}, 0xE0A020);
      painter.fill({400, 40, 120, 120}, 0x20C040);
    }
    recorder_.emplace(std::vector<std::string>{"stdbuf", "-oL", "xev", "-name", "recorder", "-geometry",
                                               "160x120+60+60"},
                      std::vector<std::string>{"DISPLAY=" + display_.display()}, folder_.file("recorder"));
    const std::string window =
        x11_testing::run_x_tool(display_, {"xdotool", "search", "--sync", "--name", "recorder"});
    return window.substr(0, window.find('\n'));
  }

  // Starts the desk, which shares its display with control as soon as the
  // session is up and takes the further connect actions given; the session
  // code for the client, or empty when none came.
  std::string start(const std::vector<std::string>& connect_actions = {}) {
    std::vector<std::string> args{"desk", "--desktop-bundle", VSKR_DESKTOP_PATH, "--display", display_.display(),
                                  "--set", "app_on.connect.desktop.show=true", "--set",
                                  "app_on.connect.desktop.control=true", "--quiet"};
    for (const std::string& action : connect_actions) {
      args.push_back("--set");
      args.push_back("app_on.connect.desktop." + action);
    }
    process_.emplace(grid_, args, folder_.file("desk"));
    const std::string code = process_->wait_for_line("code ");
    return code.empty() ? code : code.substr(5);
  }
  demo_program::demo_process& process() { return *process_; }

  // Ends the desk's session; its exit status.
  int stop() {
    ::kill(process_->pid(), SIGTERM);
    return process_->wait_for_exit();
  }

  x11_testing::x_image screen() const { return x11_testing::xwd_root(display_); }
  vexa_abi::Point pointer() const { return x11_testing::x_client(display_.display()).pointer(); }
  void move_window(const std::string& window, int32_t x, int32_t y) {
    x11_testing::run_x_tool(display_, {"xdotool", "windowmove", "--sync", window, std::to_string(x), std::to_string(y)});
  }
  // What the recorder window recorded so far.
  std::string recorded() const { return vexa_testing::read_file(folder_.file("recorder")); }
  std::string lines() const { return process_ ? "\ndesk:" + demo_program::joined(process_->lines()) : ""; }

private:
  x11_testing::xvfb display_{"640x480x24"};
  net_test::grid_process grid_{demo_program::grid_scenario("desktop_session.json")};
  vexa_testing::temp_folder folder_;
  std::optional<x11_testing::child> recorder_;
  std::optional<demo_program::demo_process> process_;
};

}  // namespace desk_scene
