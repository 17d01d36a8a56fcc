#include "daemon/manual_executor.h"

#include "base/threads/time.h"

namespace vexa {

manual_executor::~manual_executor() {
  for (const runnable& r : queue_) delete_unrun(r);
}

void manual_executor::execute(const runnable& r) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(r);
    first = queue_.size() == 1;
  }
  if (first) wake_up_.post();
}

bool manual_executor::run_once(bool& empty) {
  wake_up_.wait();
  std::list<runnable> batch;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!running_) return false;
    batch.swap(queue_);
  }
  empty = batch.empty();
  for (const runnable& r : batch) run_and_delete(r);
  return true;
}

bool manual_executor::run_until(const std::function<bool()>& done, int64_t milliseconds) {
  const int64_t end = relative_time() + milliseconds;
  while (!done()) {
    const int64_t left = end - relative_time();
    if (left < 1 || !wake_up_.wait_ms(left)) return done();
    std::list<runnable> batch;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (!running_) {
        wake_up_.post();
        return done();
      }
      batch.swap(queue_);
    }
    for (const runnable& r : batch) run_and_delete(r);
  }
  return true;
}

void manual_executor::stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
  }
  wake_up_.post();
}

}  // namespace vexa
