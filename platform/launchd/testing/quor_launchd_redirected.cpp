// The job supervisor for tests: every folder and the control socket lie
// under VSKR_DAEMON_TEST_ROOT, and it refuses to run without it, so it
// never touches the machine's jobs. Its jobs inherit the variable and so
// find the same root. A fixture user without a password entry takes HOME
// from the login manager's record of the user.
#include <cstdio>

#include "launchd/locations.h"
#include "launchd/supervisor.h"

int main() {
  const std::optional<std::string> root = launchd::test_platform_root();
  if (!root) {
    std::fputs("quor_launchd: VSKR_DAEMON_TEST_ROOT names no platform root\n", stderr);
    return 2;
  }
  return launchd::run_supervisor({*root, true});
}
