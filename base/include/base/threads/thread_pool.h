#pragma once

#include <cstdint>

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "base/threads/thread.h"

namespace vexa {

// A pool of worker threads that grows on demand up to its maximum and
// shrinks as workers stay idle for the idle time. Copies of the handle share
// one pool. Destroying the last handle stops nothing: the workers finish the
// waiting runnables and end after their idle time.
class thread_pool {
public:
  // A maximum below 1 is taken as 1; the idle time is at least g_min_alive.
  // No thread starts yet.
  thread_pool(int max_threads, int64_t idle_ms, thread::priority priority);
  thread_pool(const thread_pool&);
  thread_pool& operator=(const thread_pool&);
  ~thread_pool();

  // Any thread, also from a runnable of this pool. Hands r to an idle
  // worker, or starts a new one, or queues r when the pool is full. When a
  // worker cannot be started r is queued for the live workers, or deleted
  // without running when none lives.
  void execute(const runnable& r);

  // Valid while this handle object lives.
  executor as_executor() { return executor::of(this); }

  // Workers alive now, busy or idle.
  int live_threads() const;
  // Of those, the ones waiting for a runnable.
  int idle_threads() const;

  // The smallest idle time any pool gets (0 unless a program sets it).
  static int64_t g_min_alive;

  class state;

private:
  refc_obj<state> state_;
};

}  // namespace vexa
