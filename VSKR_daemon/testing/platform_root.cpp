#include "daemon_testing/platform_root.h"

#include <atomic>

#include "../src/layout/test_hooks.h"

namespace daemon_testing {
namespace {

// Read by the daemon's own threads while a test ends its root.
std::atomic<const platform_root*> active{nullptr};
std::atomic<const connection_timeout*> active_timeout{nullptr};

}  // namespace

struct hook_access {
  static const std::string* root() {
    const platform_root* current = active.load();
    return current ? &current->root_ : nullptr;
  }
  static const unsigned* uid() {
    const platform_root* current = active.load();
    return current ? &current->trusted_uid_ : nullptr;
  }
  static const int* timeout() {
    const connection_timeout* current = active_timeout.load();
    return current ? &current->milliseconds_ : nullptr;
  }
};

platform_root::platform_root(const std::string& root, unsigned trusted_uid)
    : previous_(active.load()), root_(root), trusted_uid_(trusted_uid) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
  active = this;
}

platform_root::~platform_root() { active = previous_; }

connection_timeout::connection_timeout(int milliseconds)
    : milliseconds_(milliseconds), previous_(active_timeout.load()) {
  active_timeout = this;
}

connection_timeout::~connection_timeout() { active_timeout = previous_; }

}  // namespace daemon_testing

namespace daemon_impl::test_hooks {

const std::string* platform_root() { return daemon_testing::hook_access::root(); }
const unsigned* trusted_uid() { return daemon_testing::hook_access::uid(); }
const int* connection_timeout_ms() { return daemon_testing::hook_access::timeout(); }

}  // namespace daemon_impl::test_hooks
