// The daemon for tests: every fixed location lies under VSKR_DAEMON_TEST_ROOT
// and it refuses to run without it, so it never touches the machine's
// folders. VSKR_DAEMON_TEST_TIMEOUT_MS, when set, is the time-out of its
// command connections. It logs to vskr_daemon.out in the root.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/log/errlog.h"
#include "daemon/daemon_main.h"
#include "daemon_testing/platform_root.h"
#include "flags/resolver.h"

int main() {
  const char* root = std::getenv("VSKR_DAEMON_TEST_ROOT");
  if (!root || !*root) return 2;
  const daemon_testing::platform_root redirected(root, ::getuid());
  std::optional<daemon_testing::connection_timeout> quick;
  if (const char* timeout = std::getenv("VSKR_DAEMON_TEST_TIMEOUT_MS")) quick.emplace(std::atoi(timeout));

  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;
  (void)companion;
  vexa_flag_init_system();
  vexa::errlog::set_log_file(std::string(root) + "/vskr_daemon.out");
  const int result = daemon_service::run_daemon();
  vexa::errlog::flush_quietly();
  return result;
}
