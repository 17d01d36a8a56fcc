#include "vskr/engine/executors.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace vskr {

namespace {

const vexa::errlog& executor_log() {
  static const vexa::errlog log("vskr_executor");
  return log;
}

// Every executor ever started, so that the ones that outlive their thread
// stay owned by the process rather than lost; never freed.
struct started_executors {
  std::mutex mutex;
  std::vector<thread_executor*> all;
};
started_executors& registry() {
  static auto* r = new started_executors;
  return *r;
}

// Runs r, logging what its run throws; what its release throws is dropped.
void run_logged(const vexa::runnable& r) {
  try {
    r.run(r.arg);
  } catch (const vexa::exception& e) {
    executor_log().log_fmt_s("exc: %1%", e.description());
  } catch (...) {
    executor_log().log("exc: na");
  }
  vexa::delete_unrun(r);
}

}  // namespace

thread_executor::thread_executor() : vexa::thread(false, "vskr_executor", 0) {}

thread_executor* thread_executor::start() {
  auto* executor = new thread_executor;
  try {
    executor->detach();
  } catch (...) {
    delete executor;
    throw;
  }
  started_executors& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.all.push_back(executor);
  return executor;
}

void thread_executor::execute(const vexa::runnable& r) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      queue_.push_back(r);
      if (waiter_) std::exchange(waiter_, nullptr)->post();
      return;
    }
  }
  executor_log().log("not running any more");
  throw vexa::exception::function("execute");
}

void thread_executor::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  if (waiter_) std::exchange(waiter_, nullptr)->post();
}

void thread_executor::run() {
  bool idle = true;
  for (;;) {
    if (idle) wake_.wait();
    std::deque<vexa::runnable> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(queue_);
      if (taken.empty()) {
        if (!running_) break;
        waiter_ = &wake_;
        idle = true;
        continue;
      }
    }
    for (const vexa::runnable& r : taken) run_logged(r);
    idle = false;
  }
  executor_log().log("exiting");
}

vexa::executor create_thread_executor() { return vexa::executor::of(thread_executor::start()); }

void stop_thread_executor(const vexa::executor& executor) {
  static_cast<thread_executor*>(executor.context)->stop();
}

vexa::thread_pool& decoder_thread_pool() {
  // Never freed: decoders may post to it until the very end of the process.
  static auto* pool =
      new vexa::thread_pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), 3000, 0);
  return *pool;
}

vexa::executor decoder_pool() { return decoder_thread_pool().as_executor(); }

}  // namespace vskr
