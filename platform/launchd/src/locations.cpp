#include "launchd/locations.h"

#include <cstdlib>

namespace launchd {

locations::locations(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::optional<std::string> test_platform_root() {
  const char* root = std::getenv("VSKR_DAEMON_TEST_ROOT");
  if (!root || !*root) return std::nullopt;
  return std::string(root);
}

}  // namespace launchd
