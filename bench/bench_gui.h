#pragma once

// The program's GUI side for the benchmarks of the main view: the fix
// flags as the product table sets them (over memory), the stores in
// folders of the benchmark's own, the application offscreen, the GUI
// thread's executor and the plug-in host with its state tree.

#include <cstdlib>

#include "base/host/api_table.h"
#include "bench_runtime.h"
#include "common/plugin-host/plugin_startup.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/app/gui_executor.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace bench {

inline bool start_product_flags() {
  flag::init_item_api_v1* in_memory = flag::create_api(flag::create_cgi());
  product_flags::init_flags(in_memory);
  vexa_flag_init_api = in_memory;
  vexa_flag_init_system();
  return true;
}

// Once per benchmark program; name is the program's name for Qt.
class gui_program {
public:
  explicit gui_program(char* name)
      : roots_((start_product_flags(), start_runtime(), folder.file("user")), folder.file("machine")) {
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    static QMLApplication::env env(argc, argv);
    new QMLApplication(&env);  // for the life of the process
    init_executor();
    static vexa::init::api_table services{};
    vexa::init::fill_api(services);
    plugin::program_startup(&services, false, {});
  }

  vexa_testing::temp_folder folder;

private:
  vexa_testing::config_roots roots_;
};

}  // namespace bench
