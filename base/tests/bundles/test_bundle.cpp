// A plug-in bundle for the host test: it starts its own copy of the library
// with the host's table, then logs, draws random numbers and schedules a
// task, all of which must reach the host's services.

#include <string>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/files/fs.h"
#include "base/host/api_table.h"
#include "base/host/init.h"
#include "base/log/errlog.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"

namespace {

// Counts this copy's successful start-ups; a copy shared with another bundle
// would count both.
int g_loads = 0;

void log_task_ran(void*) {
  static const vexa::errlog log("bundle");
  log.log_fmt_s("%1% task ran", TEST_BUNDLE_NAME);
}
void release_nothing(void*) {}

}  // namespace

// 0: started and worked; 1: the table was refused; 2: the copy was started
// already; 3: any other failure.
extern "C" __attribute__((visibility("default"))) int load_plugin_v4(const vexa::init::api_table* table) {
  try {
    vexa::init::install_api(nullptr, table);
    ++g_loads;
    static const vexa::errlog log("bundle");
    log.log_fmt_ii(TEST_BUNDLE_NAME " loaded %1% copy loads %2%", table->version, g_loads);
    for (int i = 0; i < 3; ++i) log.log_fmt_s(TEST_BUNDLE_NAME " rand %1%", std::to_string(vexa::rand()));
    int64_t id = 0;
    vexa::schedule_task(&id, vexa::relative_time(), vexa::stt_absolute, false,
                        vexa::runnable{&log_task_ran, &release_nothing, nullptr});
    log.log_fmt_s(TEST_BUNDLE_NAME " task id %1%", std::to_string(id));
    try {
      (void)vexa::scheduler_pool();
      log.log(TEST_BUNDLE_NAME " pool bound");
    } catch (const vexa::exception& e) {
      log.log_fmt_s(TEST_BUNDLE_NAME " pool missing: %1%", e.what());
    }
    return 0;
  } catch (const vexa::exception& e) {
    const std::string text = e.what();
    if (text == "vexa-rpt api missing") return 1;
    if (text == "vexa-rpt already initialized") return 2;
    return 3;
  }
}

// The module path as this bundle's copy of the library finds it; asked
// before (and without) any start-up.
extern "C" __attribute__((visibility("default"))) const char* bundle_dll_path() {
  static const std::string path = vexa::get_this_dll_path();
  return path.c_str();
}
