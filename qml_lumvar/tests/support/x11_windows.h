#pragma once

#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "x11_testing/x_servers.h"

// The top-level windows a program shows on an X display of a test's own,
// found by their titles as the window tree names them.
namespace qml_lumvar_testing {

struct window_area {
  int x = 0, y = 0, width = 0, height = 0;
};

inline int window_field(const std::string& info, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(info, match, std::regex(name + ":\\s*(-?[0-9]+)"))) return -1;
  return std::stoi(match[1].str());
}

// A viewable window titled title, or none.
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
    return window_area{window_field(info, "Absolute upper-left X"), window_field(info, "Absolute upper-left Y"),
                       window_field(info, "Width"), window_field(info, "Height")};
  }
  return std::nullopt;
}

}  // namespace qml_lumvar_testing
