#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/threads/semaphore.h"

namespace vexa {

// A work queue that one thread drains by hand: other threads execute()
// runnables on it, the owning thread runs them in batches with run_once().
class manual_executor {
public:
  manual_executor() = default;
  virtual ~manual_executor();
  manual_executor(const manual_executor&) = delete;
  manual_executor& operator=(const manual_executor&) = delete;

  // Queues r; any thread. The wake-up is posted when the queue turns
  // non-empty, so every wake-up finds work.
  void execute(const runnable& r);
  // Waits for work, then runs every runnable queued by then, in order
  // (what they throw is dropped). Returns false, running nothing, once
  // stopped; empty tells whether the batch had no runnable.
  bool run_once(bool& empty);
  // Runs the queued work on the owning thread, batch by batch as run_once
  // does, until done() holds or milliseconds of the relative clock have
  // passed; returns done(). For a wait of the owning thread on something
  // that this queue's own work completes. A stop ends the wait and stays
  // for the next run_once.
  bool run_until(const std::function<bool()>& done, int64_t milliseconds);
  // Makes the next run_once return false; any thread.
  void stop();
  // The executor form of execute.
  executor as_executor() { return executor::of(this); }

private:
  std::mutex lock_;
  std::list<runnable> queue_;
  semaphore wake_up_{0x7fffffff, 0};
  bool running_ = true;
};

}  // namespace vexa
