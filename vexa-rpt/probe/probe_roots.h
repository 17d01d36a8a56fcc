#pragma once

// The probes are test tools: with --ca they trust the test CA bundle alone
// instead of the system roots, which is what the library's test-only
// redirection is for. Include this in exactly one source of a probe.

#include <string>

#include "../src/system_certificates_hook.h"

namespace probe {

// The CA bundle given with --ca; empty: the system roots.
inline std::string g_ca_bundle;

}  // namespace probe

namespace vexa::test_hooks {
const std::string* redirected_system_certificates() {
  return probe::g_ca_bundle.empty() ? nullptr : &probe::g_ca_bundle;
}
}  // namespace vexa::test_hooks
