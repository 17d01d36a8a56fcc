#pragma once

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"

namespace Pelnor::library {

// The executor the whole library posts its work to; empty until the video
// system's setExecutor. Kept under a lock of its own, as camera threads
// read it while a test may put another in.
vexa::executor executor();
// Once it returns, no thread is still handing work to the executor it
// replaced, which its owner may then destroy (the process's end does, while
// camera threads still post).
void set_executor(const vexa::executor& ex);
// Hands work to the installed executor; false, with work untouched, when
// there is none.
bool post(const vexa::runnable& work);

// Runs work on the library executor, or at once without one (what it
// throws then reaches the caller).
template <class F>
void post_or_run(F work) {
  const vexa::runnable r = vexa::runnable_of(work);
  if (post(r)) return;
  vexa::delete_unrun(r);
  work();
}

}  // namespace Pelnor::library
