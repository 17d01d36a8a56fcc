#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/session/session.h"
#include "common/session/session_executors.h"
#include "testing/manual_clock.h"

// The session layer's pools under the test's control: a pool's tasks wait
// in a queue until the test runs or discards them, and the test clock is
// moved in steps after which every timed task due by then has been handed
// to its executor.

namespace session_pools {

constexpr std::chrono::seconds k_generous(30);

// A queue of runnables that runs nothing by itself.
class task_queue {
public:
  task_queue() = default;
  ~task_queue() { discard_all(); }
  task_queue(const task_queue&) = delete;
  task_queue& operator=(const task_queue&) = delete;

  void execute(const vexa::runnable& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(r);
    ++posted_;
    arrived_.notify_all();
  }
  vexa::executor as_executor() { return vexa::executor::of(this); }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  // Every runnable handed over so far, run or not.
  size_t posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  // Runs the queued runnables, and those they queue, on this thread.
  void run_all() {
    for (;;) {
      vexa::runnable next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        next = queue_.front();
        queue_.pop_front();
      }
      vexa::run_and_delete(next);
    }
  }
  // Deletes the queued runnables without running them.
  void discard_all() {
    std::deque<vexa::runnable> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(queue_);
    }
    for (const vexa::runnable& r : dropped) vexa::delete_unrun(r);
  }
  // Waits until at least n runnables have been handed over in all.
  bool wait_posted(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, k_generous, [&] { return posted_ >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<vexa::runnable> queue_;
  size_t posted_ = 0;
};

// A task_queue that stands in for one pool of the session layer while it
// lives.
class queued_pool : public task_queue {
public:
  explicit queued_pool(quor_lumvar::ThreadPool pool)
      : pool_(pool), replaced_(quor_lumvar::exchange_executor(pool, as_executor())) {}
  ~queued_pool() { quor_lumvar::exchange_executor(pool_, replaced_); }
  queued_pool(const queued_pool&) = delete;
  queued_pool& operator=(const queued_pool&) = delete;

private:
  const quor_lumvar::ThreadPool pool_;
  const vexa::executor replaced_;
};

// Moves clock to time (never back) and returns once the scheduler has
// handed over every timed task due by then: a probe due at time, scheduled
// after them, comes last in due order.
inline void settle(vexa_testing::manual_clock& clock, int64_t time) {
  task_queue probe;
  vexa::schedule_task_executor(time, vexa::stt_absolute, probe.as_executor(), vexa::runnable_of([] {}));
  if (time > clock.now()) clock.advance(time - clock.now());
  ASSERT_TRUE(probe.wait_posted(1));
}

}  // namespace session_pools
