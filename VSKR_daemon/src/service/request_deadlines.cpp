#include "request_deadlines.h"

#include <vector>

#include "base/core/exception.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"

namespace daemon_impl {

request_deadlines::entry request_deadlines::watch(const vexa::fut<std::string>& reply, int64_t milliseconds) {
  const std::lock_guard<std::mutex> hold(lock_);
  const int64_t due = vexa::relative_time() + milliseconds;
  const entry watched = waits_.emplace(due, reply);
  // A task due earlier reaches this limit when it moves on. One due later
  // is only met when the clock was changed under it, as tests do.
  if (timer_ != 0 && due < due_) {
    vexa::cancel_task(timer_);
    timer_ = 0;
  }
  if (timer_ == 0) arm(due);
  return watched;
}

void request_deadlines::forget(entry watched) {
  const std::lock_guard<std::mutex> hold(lock_);
  waits_.erase(watched);
}

void request_deadlines::close() {
  int64_t timer = 0;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    timer = timer_;
    timer_ = 0;
  }
  vexa::cancel_task(timer);
}

void request_deadlines::arm(int64_t due) {
  if (closed_) return;
  due_ = due;
  const uint64_t round = ++round_;
  // The task keeps this object until it has run.
  vexa::schedule_task_executor(&timer_, due, vexa::stt_absolute, vexa::executor(),
                               vexa::runnable_of([self = shared_from_this(), round] { self->fire(round); }));
}

void request_deadlines::fire(uint64_t round) {
  std::vector<vexa::fut<std::string>> expired;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // A task cancelled as it fired: its successor is armed already.
    if (round != round_) return;
    timer_ = 0;
    // What is past its limit stays until its listener forgets it.
    const entry next = waits_.upper_bound(vexa::relative_time());
    for (entry past = waits_.begin(); past != next; ++past) expired.push_back(past->second);
    if (next != waits_.end()) arm(next->first);
  }
  for (vexa::fut<std::string>& reply : expired) {
    // The reply may have come in the meantime.
    try {
      reply.set_exception(vexa::exception("/timeout"));
    } catch (const vexa::exception&) {
    }
  }
}

}  // namespace daemon_impl
