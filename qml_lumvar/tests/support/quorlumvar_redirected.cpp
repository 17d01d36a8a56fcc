// The main program for tests: the configuration store's roots come from
// QUORLUMVAR_TEST_USER_ROOT and QUORLUMVAR_TEST_MACHINE_ROOT, and it refuses
// to run without them, so it never reaches the machine's real store.
#include <cstdlib>

#include "qml_lumvar/startup/program_main.h"
#include "testing/config_roots.h"

int main(int argc, char** argv) {
  const char* user_root = std::getenv("QUORLUMVAR_TEST_USER_ROOT");
  const char* machine_root = std::getenv("QUORLUMVAR_TEST_MACHINE_ROOT");
  if (!user_root || !*user_root || !machine_root || !*machine_root) return 2;
  // The program ends without returning, so the roots stay for its whole life.
  static const vexa_testing::config_roots roots(user_root, machine_root);
  return lumvar_main(argc, argv);
}
