#pragma once

// What the probes share. They are test tools: with --ca they trust the test
// CA bundle alone instead of the system roots, which is what the library's
// test-only redirection is for. Include this in exactly one source of a
// probe.

#include <cstdio>
#include <string>

#include "../src/tls/system_certificates_hook.h"
#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/host/init.h"

namespace probe {

// The CA bundle given with --ca; empty: the system roots.
inline std::string g_ca_bundle;

// Starts the library as a program's own start-up does, runs work and gives
// the exit status: 0 when work returns, 1 with "<name>: <reason>" on
// standard error when it throws a vexa::exception.
template <class F>
int run_reporting(const char* name, F work) {
  try {
    vexa::init::install_api();
    static const xstd::init* companion = new xstd::init;  // lives until the process ends
    (void)companion;
    work();
    std::fflush(stdout);
    return 0;
  } catch (const vexa::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  }
  return 1;
}

}  // namespace probe

namespace vexa::test_hooks {
const std::string* redirected_system_certificates() {
  return probe::g_ca_bundle.empty() ? nullptr : &probe::g_ca_bundle;
}
}  // namespace vexa::test_hooks
