// The launchctl stand-in for tests: it asks the supervisor under
// VSKR_DAEMON_TEST_ROOT and refuses to run without it.
#include <cstdio>

#include "launchd/launchctl.h"
#include "launchd/locations.h"

int main(int argc, char** argv) {
  const std::optional<std::string> root = launchd::test_platform_root();
  if (!root) {
    std::fputs("launchctl: VSKR_DAEMON_TEST_ROOT names no platform root\n", stderr);
    return 2;
  }
  return launchd::launchctl_main(*root, argc, argv);
}
