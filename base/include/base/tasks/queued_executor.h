#pragma once

#include "base/core/refc.h"
#include "base/tasks/executor.h"

namespace vexa {

// Serialises work onto another executor: runnables run one at a time, in
// the order of their execute calls, on whatever thread of the target runs
// the drain task. Copies of the handle share one queue.
class queued_executor {
public:
  explicit queued_executor(executor target);
  queued_executor(const queued_executor&);
  queued_executor& operator=(const queued_executor&);
  ~queued_executor();

  // Any thread, also from inside a runnable of this executor (the new one
  // then runs after it, in the same drain).
  void execute(const runnable& r);

  // Valid while this handle object lives.
  executor as_executor() { return executor::of(this); }

  class state;
  class run_queue;

private:
  refc_obj<state> state_;
};

}  // namespace vexa
