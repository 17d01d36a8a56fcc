#pragma once

#include "flags/resolver.h"

namespace flag::test_hooks {

// Only test programs define this. Programs never link a definition, so the
// weak reference stays null there and the flag system of an installed
// program always works over the machine-wide store. Gives the resolver that
// a starting flag system takes instead of the one over that store.
__attribute__((weak)) init_item_api_v1* system_resolver();

}  // namespace flag::test_hooks
