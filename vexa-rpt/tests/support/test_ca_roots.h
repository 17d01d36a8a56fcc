#pragma once

#include <string>

#include "../../src/tls/system_certificates_hook.h"
#include "tls_test_peer.h"

// Makes the verifying contexts of a test program trust the test CA alone.
//
// The hook is declared weak, so it takes effect only through a real
// definition linked into the program: this one is deliberately not inline.
// Include this header from exactly one source file of a test program; a
// second would define the hook twice and fail to link.
namespace vexa::test_hooks {
const std::string* redirected_system_certificates() {
  static const std::string bundle = tls_test::test_pki::get().ca_cert();
  return &bundle;
}
}  // namespace vexa::test_hooks
