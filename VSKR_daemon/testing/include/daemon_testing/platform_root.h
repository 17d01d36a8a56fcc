#pragma once

#include <string>

namespace daemon_testing {

// While it lives, every fixed location of the daemon lies under root, and
// the user id trusted beside root as the owner of the daemon's folders and
// server is trusted_uid. Make it on the test's thread before the daemon's
// code runs.
class platform_root {
public:
  explicit platform_root(const std::string& root, unsigned trusted_uid);
  ~platform_root();
  platform_root(const platform_root&) = delete;
  platform_root& operator=(const platform_root&) = delete;

  const std::string& path() const { return root_; }

private:
  const platform_root* previous_;
  std::string root_;
  unsigned trusted_uid_;

  friend struct hook_access;
};

}  // namespace daemon_testing
