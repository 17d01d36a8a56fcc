#pragma once

// The start of the benchmarks that run the program's GUI layer offscreen:
// the product's fix flags, the application object and the plug-in host
// with its state tree, as the program's own start makes them.

#include <cstdlib>

#include "base/api_table.h"
#include "bench_runtime.h"
#include "common/plugin_startup.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "qml_lumvar/application.h"

namespace bench {

// The fix flags as the product table sets them, over memory, then the
// library; once per process, before anything asks a flag.
inline bool start_product_flags_and_runtime() {
  static const bool started = [] {
    flag::init_item_api_v1* in_memory = flag::create_api(flag::create_cgi());
    product_flags::init_flags(in_memory);
    vexa_flag_init_api = in_memory;
    vexa_flag_init_system();
    start_runtime();
    return true;
  }();
  return started;
}

// The application object on the offscreen platform with Qt Quick's
// software renderer, for the life of the process; once.
inline void start_offscreen_application(char* program_name) {
  static int argc = 1;
  static char* argv[] = {program_name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_QUICK_BACKEND", "software", 0);
  static QMLApplication::env env(argc, argv);
  static QMLApplication* const app = new QMLApplication(&env);
  benchmark::DoNotOptimize(app);
}

// The plug-in host with its state tree and settings; once.
inline void start_host() {
  static vexa::init::api_table services{};
  static const bool started = [] {
    vexa::init::fill_api(services);
    plugin::program_startup(&services, false, {});
    return true;
  }();
  benchmark::DoNotOptimize(started);
}

}  // namespace bench
