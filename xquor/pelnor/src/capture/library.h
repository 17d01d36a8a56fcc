#pragma once

#include <utility>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"

namespace Pelnor::library {

// The executor the whole library posts its work to; empty until the video
// system's setExecutor. Kept under a lock of its own, as camera threads
// read it while a test may put another in.
vexa::executor executor();
void set_executor(const vexa::executor& ex);

// Runs work on the library executor, or at once without one.
template <class F>
void post_or_run(F work) {
  const vexa::executor ex = executor();
  if (ex.empty()) {
    work();
  } else {
    ex.execute(vexa::runnable_of(std::move(work)));
  }
}

}  // namespace Pelnor::library
