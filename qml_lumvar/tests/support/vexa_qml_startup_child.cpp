// Starts the base library the way the main program does, in a process of
// its own, and prints what the start left behind: the service table's
// version, which metric manager counts, and what a second start says. The
// log goes to stdout. The stores' roots come from the environment, as for
// the test build of the program.
#include <cstdio>
#include <cstdlib>

#include "base/core/exception.h"
#include "base/host/api_table.h"
#include "base/log/errlog.h"
#include "base/log/metric.h"
#include "qml_lumvar/startup/qml_startup_vexa.h"
#include "testing/config_roots.h"

int main() {
  const char* user_root = std::getenv("QUORLUMVAR_TEST_USER_ROOT");
  const char* machine_root = std::getenv("QUORLUMVAR_TEST_MACHINE_ROOT");
  if (!user_root || !*user_root || !machine_root || !*machine_root) return 2;
  static const vexa_testing::config_roots roots(user_root, machine_root);
  vexa::errlog::set_log_filter([](const char* text, int length) {
    std::printf("log %.*s\n", length, text);
    return 0;
  });
  vexa_qml::startup();
  std::printf("table %d\n", g_hinit ? g_hinit->version : -1);
  std::printf("metric %s\n", vexa::metric::get_manager == &vexa::metric::get_manager_impl ? "registry" : "null");
  try {
    vexa_qml::startup();
    std::printf("second start accepted\n");
  } catch (const vexa::exception& e) {
    std::printf("second start: %s\n", e.description().c_str());
  }
  std::fflush(stdout);
  vexa::errlog::flush_quietly();
  std::_Exit(0);
}
