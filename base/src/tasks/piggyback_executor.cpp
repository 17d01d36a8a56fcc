#include "base/tasks/piggyback_executor.h"

namespace vexa {

piggyback_executor::~piggyback_executor() {
  for (const runnable& r : queue_) delete_unrun(r);
}

void piggyback_executor::execute(const runnable& r) {
  {
    rec_lock lock(mutex_);
    queue_.push_back(r);
  }
  try {
    wake();
  } catch (...) {
  }
}

void piggyback_executor::execute_tasks() {
  for (;;) {
    runnable next;
    {
      rec_lock lock(mutex_);
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    run_and_delete(next);
  }
}

}  // namespace vexa
