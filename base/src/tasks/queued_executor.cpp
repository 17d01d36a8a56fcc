#include "base/tasks/queued_executor.h"

#include <memory>
#include <vector>

#include "base/threads/locks.h"

namespace vexa {

class queued_executor::state : public refc_obj_class {
public:
  explicit state(executor target_executor) : target(target_executor) {}

  rec_mutex mutex;
  const executor target;
  std::vector<runnable> pending;
  bool drain_scheduled = false;
};

// The drain task on the target. When the target drops it without running
// it, the queue is given up the same way: the pending runnables are deleted
// and the next execute schedules a new drain.
class queued_executor::run_queue {
public:
  explicit run_queue(refc_obj<state> s) : state_(std::move(s)) {}
  run_queue(const run_queue&) = delete;
  run_queue& operator=(const run_queue&) = delete;

  ~run_queue() {
    if (ran_) return;
    std::vector<runnable> dropped;
    {
      rec_lock lock(state_->mutex);
      state_->drain_scheduled = false;
      dropped.swap(state_->pending);
    }
    for (const runnable& r : dropped) delete_unrun(r);
  }

  void run() {
    ran_ = true;
    for (;;) {
      std::vector<runnable> batch = take_all_or_finish();
      if (batch.empty()) return;
      for (const runnable& r : batch) run_and_delete(r);
    }
  }

private:
  // The whole pending vector, or an empty one after marking the executor
  // idle.
  std::vector<runnable> take_all_or_finish() {
    state& s = *state_;
    rec_lock lock(s.mutex);
    if (s.pending.empty()) s.drain_scheduled = false;
    return std::exchange(s.pending, {});
  }

  refc_obj<state> state_;
  bool ran_ = false;
};

queued_executor::queued_executor(executor target) : state_(new state(target)) {}
queued_executor::queued_executor(const queued_executor&) = default;
queued_executor& queued_executor::operator=(const queued_executor&) = default;
queued_executor::~queued_executor() = default;

void queued_executor::execute(const runnable& r) {
  state& s = *state_;
  std::unique_ptr<run_queue> drain;
  {
    rec_lock lock(s.mutex);
    // Made before r is queued, so that a failed allocation leaves r with
    // the caller.
    if (!s.drain_scheduled) drain = std::make_unique<run_queue>(state_);
    s.pending.push_back(r);
    if (!drain) return;
    s.drain_scheduled = true;
  }
  s.target.execute(runnable_f<run_queue>(drain.release()));
}

}  // namespace vexa
