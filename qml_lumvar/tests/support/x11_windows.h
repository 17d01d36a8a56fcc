#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "x11_testing/x_servers.h"

namespace x11_windows {

struct window_area {
  int x = 0, y = 0, width = 0, height = 0;
  unsigned long id = 0;  // the server's window, when the area was found by title
};

// The number after "name:" in xwininfo's answer, -1 when it has none.
inline int field(const std::string& info, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(info, match, std::regex(name + ":\\s*(-?[0-9]+)"))) return -1;
  return std::stoi(match[1].str());
}

// Where the server has the window id (xwininfo's answer).
inline window_area window_area_of(const std::string& info) {
  return window_area{field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"), field(info, "Width"),
                     field(info, "Height")};
}
inline window_area window_area_of(const x11_testing::xvfb& display, unsigned long id) {
  return window_area_of(x11_testing::run_x_tool(display, {"xwininfo", "-id", std::to_string(id)}));
}

// A viewable top-level window named title, or none.
inline std::optional<window_area> mapped_window(const x11_testing::xvfb& display, const std::string& title) {
  std::istringstream tree(x11_testing::run_x_tool(display, {"xwininfo", "-root", "-tree"}));
  const std::string named = " \"" + title + "\":";
  for (std::string line; std::getline(tree, line);) {
    if (line.find(named) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    const std::string info = x11_testing::run_x_tool(display, {"xwininfo", "-id", id});
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    window_area area = window_area_of(info);
    area.id = std::stoul(id, nullptr, 16);
    return area;
  }
  return std::nullopt;
}

// Waits up to 30 s for probe to hold, looking again every 50 ms; for
// conditions outside the test's own event loop.
inline bool poll(const std::function<bool()>& probe) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!probe()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// openbox on the program's display, ended by its pid with the test.
class window_manager {
public:
  explicit window_manager(const x11_testing::xvfb& display)
      : process_({"openbox", "--sm-disable"},
                 {"DISPLAY=" + display.display(), "HOME=" + folder_.file(""), "XDG_CONFIG_HOME=" + folder_.file("")},
                 folder_.file("openbox.log")) {
    running_ = process_.pid() > 0 && poll([&] {
                 try {
                   return x11_testing::run_x_tool(display, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                              .find("window id") != std::string::npos;
                 } catch (const std::runtime_error&) {
                   return false;
                 }
               });
  }
  bool running() const { return running_; }

private:
  x11_testing::scratch folder_;
  x11_testing::child process_;
  bool running_ = false;
};

}  // namespace x11_windows
