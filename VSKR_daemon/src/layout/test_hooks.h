#pragma once

#include <string>

namespace daemon_impl::test_hooks {

// Only the daemon's test support defines these. Programs never link a
// definition, so the weak references stay null there and the daemon's
// folders cannot be pointed elsewhere in an installed program.

// The platform root in place of the empty one, or null.
__attribute__((weak)) const std::string* platform_root();

// A user id trusted beside root as the owner of the daemon's folders and as
// the command server's owner, or null.
__attribute__((weak)) const unsigned* trusted_uid();

}  // namespace daemon_impl::test_hooks

namespace daemon_impl::test_hooks {

// The receive and send time-out of accepted command connections in place of
// the built-in one, or null.
__attribute__((weak)) const int* connection_timeout_ms();

}  // namespace daemon_impl::test_hooks
