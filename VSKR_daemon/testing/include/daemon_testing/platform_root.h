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

// While it lives, accepted command connections time out after
// milliseconds instead of the built-in seconds.
class connection_timeout {
public:
  explicit connection_timeout(int milliseconds);
  ~connection_timeout();
  connection_timeout(const connection_timeout&) = delete;
  connection_timeout& operator=(const connection_timeout&) = delete;

private:
  int milliseconds_;
  const connection_timeout* previous_;

  friend struct hook_access;
};

}  // namespace daemon_testing
