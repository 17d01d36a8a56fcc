#include "testing/config_roots.h"

#include <atomic>

#include "../src/config/config_roots_hook.h"

namespace vexa_testing {
namespace {

// Read by any thread: a bundle's pool work may read a setting while a test
// ends its roots.
std::atomic<const config_roots*> active{nullptr};

std::string as_folder(const std::string& path) { return path.empty() || path.back() != '/' ? path + "/" : path; }

}  // namespace

config_roots::config_roots(const std::string& user_root, const std::string& machine_root)
    : previous_(active), user_root_(as_folder(user_root)), machine_root_(as_folder(machine_root)) {
  active = this;
}

config_roots::~config_roots() { active = previous_; }

const std::string* current_config_root(int location) {
  const config_roots* const roots = active.load();
  if (!roots) return nullptr;
  return location == xstd::storage_machine ? &roots->machine_root_ : &roots->user_root_;
}

}  // namespace vexa_testing

namespace xstd::test_hooks {

const std::string* redirected_config_root(StorageLocation location) {
  return vexa_testing::current_config_root(location);
}

}  // namespace xstd::test_hooks
