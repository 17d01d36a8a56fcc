#pragma once

#include <benchmark/benchmark.h>

#include "base/core/xstd.h"
#include "base/host/init.h"

namespace bench {

// Starts the library once per benchmark program, as a program's own
// start-up does; every benchmark calls it before its first measurement.
inline void start_runtime() {
  static const bool started = [] {
    vexa::init::install_api();
    new xstd::init;  // lives until the process ends
    return true;
  }();
  benchmark::DoNotOptimize(started);
}

}  // namespace bench
