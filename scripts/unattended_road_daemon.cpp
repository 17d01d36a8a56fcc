// What the unattended road's daemon adds to the test daemon: the two
// redirections that only a test build may carry, taken from its
// environment, so that the road's service, tool and agents, started by a
// real job supervisor and the daemon itself, all see the same ones.
// - The machine-wide configuration store lies in etc/quoronline/ under the
//   platform root (VSKR_DAEMON_TEST_ROOT): the fix flags the road stores
//   there with the flag store tool are the daemon's, and the machine's own
//   /etc/quoronline is never read. The user store stays at HOME.
// - Packages are checked with the release key in the compact key file that
//   VSKR_DAEMON_TEST_PACKAGE_KEY names (the road's own throw-away key); a
//   key file that cannot be read leaves the built-in key.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "../base/src/config/config_roots_hook.h"
#include "../common/src/plugin-host/plugin_keys_hook.h"

namespace {

const std::string* from_environment(const char* name, std::string (*make)(const std::string&)) {
  const char* value = std::getenv(name);
  if (!value || !*value) return nullptr;
  std::string made = make(value);
  return made.empty() ? nullptr : new std::string(std::move(made));
}

std::string machine_root(const std::string& platform_root) { return platform_root + "/etc/quoronline/"; }

std::string key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace xstd::test_hooks {

const std::string* redirected_config_root(StorageLocation location) {
  // Made once, before any thread of the daemon runs, and never released.
  static const std::string* const machine = from_environment("VSKR_DAEMON_TEST_ROOT", machine_root);
  return location == storage_machine ? machine : nullptr;
}

}  // namespace xstd::test_hooks

namespace quor_lumvar::test_hooks {

const std::string* replaced_plugin_key(bool development) {
  static const std::string* const release = from_environment("VSKR_DAEMON_TEST_PACKAGE_KEY", key_file);
  return development ? nullptr : release;
}

}  // namespace quor_lumvar::test_hooks
