// The main program for tests: the configuration store's roots come from
// QUORLUMVAR_TEST_USER_ROOT and QUORLUMVAR_TEST_MACHINE_ROOT, and it refuses
// to run without them, so it never reaches the machine's real store.
// QUORLUMVAR_TEST_RELEASE_KEY, when set, names a file with the compact
// public key (as vexa_testing::signing_key::blob gives it) that vouches for
// packages in place of the release key, so that a test's grid can serve
// what a key of its own signed; the development key stays the built-in one.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/plugin-host/plugin_keys.h"
#include "plugin_packer.h"
#include "qml_lumvar/startup/program_main.h"
#include "testing/config_roots.h"

int main(int argc, char** argv) {
  const char* user_root = std::getenv("QUORLUMVAR_TEST_USER_ROOT");
  const char* machine_root = std::getenv("QUORLUMVAR_TEST_MACHINE_ROOT");
  if (!user_root || !*user_root || !machine_root || !*machine_root) return 2;
  // The program ends without returning, so the roots and keys stay for its
  // whole life.
  static const vexa_testing::config_roots roots(user_root, machine_root);
  static std::unique_ptr<quor_lumvar_testing::plugin_keys> keys;
  if (const char* key_file = std::getenv("QUORLUMVAR_TEST_RELEASE_KEY"); key_file && *key_file) {
    std::ifstream in(key_file, std::ios::binary);
    const std::string release((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A key the test meant but that does not read must not leave the
    // built-in one in force unnoticed.
    if (!in.good() && !in.eof()) return 2;
    if (release.empty()) return 2;
    keys = std::make_unique<quor_lumvar_testing::plugin_keys>(release, quor_lumvar::plugin_key(true));
  }
  return lumvar_main(argc, argv);
}
