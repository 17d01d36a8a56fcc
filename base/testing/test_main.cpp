#include <gtest/gtest.h>

#include "base/init.h"
#include "base/xstd.h"

// Every test program starts the runtime the way a program does, so tests
// see the library in the state that production code runs in.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vexa::init::install_api();
  static const xstd::init* companion = new xstd::init;  // never released, as in a program
  (void)companion;
  return RUN_ALL_TESTS();
}
