#pragma once

#include <deque>

#include "base/tasks/executor.h"
#include "base/threads/locks.h"

namespace vexa {

// An executor drained by the thread that owns it: execute queues the
// runnable and tells the owner through wake; the owner calls execute_tasks
// on its own thread.
class piggyback_executor {
public:
  piggyback_executor() = default;
  piggyback_executor(const piggyback_executor&) = delete;
  piggyback_executor& operator=(const piggyback_executor&) = delete;

protected:
  // Tells the owner that work is waiting. Called from any thread, with no
  // lock of this executor held; it must not throw (what it throws is
  // swallowed, the runnable stays queued).
  virtual void wake() = 0;

public:
  // Runnables still queued are deleted without running.
  virtual ~piggyback_executor();

  // Any thread.
  void execute(const runnable& r);
  // The owner's thread: runs (and deletes) queued runnables until the queue
  // is empty, including those queued meanwhile.
  void execute_tasks();

  executor as_executor() { return executor::of(this); }

private:
  rec_mutex mutex_;
  std::deque<runnable> queue_;
};

}  // namespace vexa
