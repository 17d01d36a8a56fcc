#pragma once

#include <string>

namespace vexa_testing {

// While it lives, the configuration store's user and machine roots are the
// given folders ("/" is appended when missing); the roots in force before
// come back when it goes. Create it on the test's own thread before the
// store is used.
class config_roots {
public:
  config_roots(const std::string& user_root, const std::string& machine_root);
  ~config_roots();
  config_roots(const config_roots&) = delete;
  config_roots& operator=(const config_roots&) = delete;

private:
  const config_roots* previous_;
  std::string user_root_;
  std::string machine_root_;

  friend const std::string* current_config_root(int location);
};

}  // namespace vexa_testing
