// The flag store tool for tests: the configuration store's roots come from
// FLAGWARDEN_TEST_USER_ROOT and FLAGWARDEN_TEST_MACHINE_ROOT, and it refuses
// to run without them, so it never reaches the machine's real store.
// "--probe DESCRIPTION" instead starts the flag system of this new process
// and prints the flag's state, "on" or "off", then " default" or " stored".
// "--threads TEXT" runs the tool on TEXT and prints its exit code and the
// number of threads that the process holds once the tool is done.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/xstd.h"
#include "base/host/init.h"
#include "flagwarden.h"
#include "flags/resolver.h"
#include "testing/config_roots.h"

namespace {

int thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const char* user_root = std::getenv("FLAGWARDEN_TEST_USER_ROOT");
  const char* machine_root = std::getenv("FLAGWARDEN_TEST_MACHINE_ROOT");
  if (!user_root || !*user_root || !machine_root || !*machine_root) return 2;
  const vexa_testing::config_roots roots(user_root, machine_root);
  if (argc == 3 && std::strcmp(argv[1], "--threads") == 0) {
    char* tool_arguments[] = {argv[0], argv[2], nullptr};
    const int code = flagwarden_main(2, tool_arguments);
    std::printf("%d %d", code, thread_count());
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "--probe") != 0) return flagwarden_main(argc, argv);

  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;
  (void)companion;
  flag::item_api* record = vexa_flag_init_system()->find(argv[2]);
  if (!record) return 3;
  std::printf("%s %s", record->enabled() ? "on" : "off", record->is_default() ? "default" : "stored");
  return 0;
}
