#pragma once

#include <string>

#include "base/config/config_store.h"

namespace xstd::test_hooks {

// Only the test support library defines this. Programs never link a
// definition, so the weak reference stays null there and the store's roots
// cannot be pointed elsewhere in an installed program. Returns the
// redirected root of location (ending in "/"), or null when it is not
// redirected.
__attribute__((weak)) const std::string* redirected_config_root(StorageLocation location);

}  // namespace xstd::test_hooks
