#include <gtest/gtest.h>

#include "base/core/xstd.h"
#include "base/host/init.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"
#include "testing/support.h"
#include "../../flags/src/system_resolver_hook.h"

// The flag system of a test program keeps its values in memory, so that no
// test reads or writes the machine's flag store.
flag::init_item_api_v1* flag::test_hooks::system_resolver() {
  init_item_api_v1* in_memory = create_api(create_cgi());
  product_flags::init_flags(in_memory);
  return in_memory;
}

// Every test program starts the runtime the way a program does, so tests
// see the library in the state that production code runs in.
int main(int argc, char** argv) {
  // Made before any thread starts, since it sets an environment variable.
  const vexa_testing::test_run_folder run_folder;
  testing::InitGoogleTest(&argc, argv);
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;  // never released, as in a program
  (void)companion;
  return RUN_ALL_TESTS();
}
