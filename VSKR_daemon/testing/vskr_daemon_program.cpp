// The daemon for tests: every fixed location lies under VSKR_DAEMON_TEST_ROOT
// and it refuses to run without it, so it never touches the machine's
// folders. VSKR_DAEMON_TEST_TIMEOUT_MS, when set, is the time-out of its
// command connections. VSKR_DAEMON_TEST_LAUNCHCTL, when set, is the command
// line (words as a POSIX shell splits them) that stands for launchctl in
// it and in the children it starts. VSKR_DAEMON_TEST_FLAGS_ON names fix
// flags (full descriptions, separated by "|") switched on over what the
// flag system stores. The machine-wide configuration store, the flags'
// included, lies in etc/quoronline/ under the root, so that neither a
// test's flags nor the daemon's own reach the machine's.
// VSKR_DAEMON_TEST_PACKAGE_KEY, when set, names a compact public key file
// that checks packages in place of the built-in release key (a key that
// cannot be read leaves the built-in one). It logs to
// vskr_daemon.out in the root, or in the home of a user that the root is
// not owned by.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "../../base/src/config/config_roots_hook.h"
#include "../../common/src/plugin-host/plugin_keys_hook.h"
#include "base/core/xstd.h"
#include "base/files/fs.h"
#include "base/host/init.h"
#include "base/log/errlog.h"
#include "daemon/daemon_main.h"
#include "daemon_testing/platform_root.h"
#include "flags/resolver.h"
#include "platform/system_programs.h"

namespace {

// The root is its maker's: a job that the supervisor runs as a session's
// user logs into that user's home instead.
std::string log_file(const std::string& root) {
  struct stat status {};
  const char* home = std::getenv("HOME");
  if (::stat(root.c_str(), &status) == 0 && status.st_uid != ::getuid() && home && *home)
    return std::string(home) + "/vskr_daemon.out";
  return root + "/vskr_daemon.out";
}

}  // namespace

namespace xstd::test_hooks {

const std::string* redirected_config_root(StorageLocation location) {
  // Made once, before any thread of the daemon runs, and never released.
  static const std::string* const machine = [] {
    const char* root = std::getenv("VSKR_DAEMON_TEST_ROOT");
    return root && *root ? new std::string(std::string(root) + "/etc/quoronline/") : nullptr;
  }();
  return location == storage_machine ? machine : nullptr;
}

}  // namespace xstd::test_hooks

namespace quor_lumvar::test_hooks {

const std::string* replaced_plugin_key(bool development) {
  static const std::string* const release = []() -> const std::string* {
    const char* path = std::getenv("VSKR_DAEMON_TEST_PACKAGE_KEY");
    if (!path || !*path) return nullptr;
    std::ifstream in(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return key.empty() ? nullptr : new std::string(std::move(key));
  }();
  return development ? nullptr : release;
}

}  // namespace quor_lumvar::test_hooks

int main() {
  const char* root = std::getenv("VSKR_DAEMON_TEST_ROOT");
  if (!root || !*root) return 2;
  const daemon_testing::platform_root redirected(root, ::getuid());
  std::optional<daemon_testing::connection_timeout> quick;
  if (const char* timeout = std::getenv("VSKR_DAEMON_TEST_TIMEOUT_MS")) quick.emplace(std::atoi(timeout));
  std::optional<platform::system_program_override> launchctl;
  if (const char* command = std::getenv("VSKR_DAEMON_TEST_LAUNCHCTL"))
    launchctl.emplace("/bin/launchctl", vexa::split_cmdline_unix(command));

  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;
  (void)companion;
  flag::init_item_api* flags = vexa_flag_init_system();
  if (const char* names = std::getenv("VSKR_DAEMON_TEST_FLAGS_ON")) {
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, '|');)
      if (flag::item_api* item = flags->find(name.c_str())) item->set(false, true);
  }
  vexa::errlog::set_log_file(log_file(root));
  const int result = daemon_service::run_daemon();
  vexa::errlog::flush_quietly();
  return result;
}
