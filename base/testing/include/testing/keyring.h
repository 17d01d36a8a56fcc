#pragma once

#include <string>

namespace vexa_testing {

// Tests that talk to the Secret Service never use the keyring of the user
// who runs them. The first call in such a test runs that one test again in
// a child process with a fresh HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR, its own D-Bus session (dbus-run-session) and an unlocked
// throw-away gnome-keyring, expects the child to pass, and returns true: the
// test then returns at once. Inside the child it returns false and the test
// goes on.
bool rerun_in_test_keyring();

// Inside the child: its temporary HOME, where the keyring keeps its files.
std::string test_keyring_home();

}  // namespace vexa_testing
