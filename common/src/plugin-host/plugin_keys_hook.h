#pragma once

#include <string>

namespace quor_lumvar::test_hooks {

// Only the test support library defines this. Programs never link a
// definition, so the weak reference stays null there and packages are
// always checked with the built-in keys. Returns the compact public key to
// use in place of the built-in one (development true: the development
// key, else the release key), or null when it is not replaced.
__attribute__((weak)) const std::string* replaced_plugin_key(bool development);

}  // namespace quor_lumvar::test_hooks
