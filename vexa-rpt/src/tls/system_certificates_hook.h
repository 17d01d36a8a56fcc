#pragma once

#include <string>

namespace vexa::test_hooks {

// Only test programs define this. Installed programs never link a
// definition, so the weak reference stays null there and the system roots
// cannot be taken from anywhere else. Returns the path of a PEM bundle to
// read in place of the system's, or null when the roots are not redirected.
__attribute__((weak)) const std::string* redirected_system_certificates();

}  // namespace vexa::test_hooks
