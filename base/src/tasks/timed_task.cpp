#include "base/tasks/timed_task.h"

#include <map>
#include <set>
#include <vector>

#include "../host/own_services.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "base/threads/thread_pool.h"
#include "base/threads/time.h"

namespace vexa {

int32_t g_scheduler_pool_max = 2147483647;

int64_t (*x_schedule_task)(int64_t, int, int, void (*)(void*), void (*)(void*), void*) = nullptr;
void (*x_schedule_task2)(int64_t*, int64_t, int, int, void (*)(void*), void (*)(void*), void*) = nullptr;
int64_t (*x_schedule_task_executor)(int64_t, int, executor::function_type, void*, void (*)(void*), void (*)(void*),
                                    void*) = nullptr;
void (*x_schedule_task_executor2)(int64_t*, int64_t, int, executor::function_type, void*, void (*)(void*),
                                  void (*)(void*), void*) = nullptr;
void (*x_cancel_task)(int64_t) = nullptr;
void (*x_scheduler_pool)(executor::function_type*, void**) = nullptr;

namespace {

struct task_record {
  int64_t time;  // deadline or period
  schedule_task_time kind;
  executor ex;
  runnable r;
  bool running = false;  // handed on, its run step not finished
  bool cancel_requested = false;
  int64_t due = 0;
};

// Everything here is guarded by task_lock(). A task id stands in due_table
// exactly when its record is not running.
struct scheduler_state {
  std::map<int64_t, task_record> tasks;
  std::map<int64_t, std::set<int64_t>> due_table;
  int64_t last_id = 0;
  semaphore* wake = nullptr;
  bool thread_running = false;
  thread_pool* pool = nullptr;
};

scheduler_state& scheduler() {
  static auto* state = new scheduler_state;
  return *state;
}

class scheduler_thread : public thread {
public:
  scheduler_thread() : thread(true, std::string(), 0) {}

protected:
  void run() override { handle_stasks(); }
};

thread_pool& pool_locked() {
  scheduler_state& s = scheduler();
  if (!s.pool) s.pool = new thread_pool(g_scheduler_pool_max, 5000, 0);
  return *s.pool;
}

void remove_from_due_table(scheduler_state& s, int64_t id, int64_t due) {
  auto slot = s.due_table.find(due);
  slot->second.erase(id);
  if (slot->second.empty()) s.due_table.erase(slot);
}

// Under task_lock: puts the task into the time table, starting the scheduler
// thread when none runs. When that fails the task is taken out again, its
// runnable is returned in *ended, and false is returned.
bool enter_due_locked(int64_t id, int64_t due, runnable* ended) {
  scheduler_state& s = scheduler();
  task_record& record = s.tasks.at(id);
  record.running = false;
  record.due = due;
  s.due_table[due].insert(id);
  try {
    if (!s.thread_running) new_stask_thread_();
  } catch (...) {
    remove_from_due_table(s, id, due);
    *ended = record.r;
    s.tasks.erase(id);
    return false;
  }
  s.wake->post();
  return true;
}

// After a run: the task ends (one-shot or cancelled) or waits for its next
// period, measured from now.
void finish_run(int64_t id) {
  runnable ended;
  {
    rec_lock lock(task_lock());
    scheduler_state& s = scheduler();
    auto it = s.tasks.find(id);
    task_record& record = it->second;
    if (record.cancel_requested || record.kind == stt_absolute) {
      ended = record.r;
      s.tasks.erase(it);
    } else if (enter_due_locked(id, relative_time() + record.time, &ended)) {
      return;
    }
  }
  delete_unrun(ended);
}

void run_step(int64_t id, const runnable& r) {
  try {
    r.run(r.arg);
  } catch (...) {
  }
  finish_run(id);
}

// What the scheduler hands to a task's executor. An executor that drops it
// without running it ends the task, so that its del is still called.
class dispatched_task {
public:
  dispatched_task(int64_t id, const runnable& r) : id_(id), r_(r) {}
  dispatched_task(const dispatched_task&) = delete;
  dispatched_task& operator=(const dispatched_task&) = delete;
  ~dispatched_task() {
    if (ran_) return;
    {
      rec_lock lock(task_lock());
      scheduler().tasks.erase(id_);
    }
    delete_unrun(r_);
  }

  void run() {
    ran_ = true;
    run_step(id_, r_);
  }

private:
  int64_t id_;
  runnable r_;
  bool ran_ = false;
};

struct due_entry {
  int64_t id;
  executor ex;
  runnable r;
};

void run_ptimer(void* arg) { static_cast<fut<int>*>(arg)->set(1); }

void end_ptimer(void* arg) {
  auto* f = static_cast<fut<int>*>(arg);
  try {
    if (f->status() == fut_pending) f->set_exception(exception());
  } catch (...) {
  }
  delete f;
}

// A bundle's copy uses the host's scheduler unless it was started alone; a
// call that reaches this copy's own then means the host's table lacked it,
// or nobody started the copy yet.
void need_own_scheduler(const char* function) {
  if (!init::own_services()) throw exception::function(function);
}

}  // namespace

rec_mutex& task_lock() {
  static auto* lock = new rec_mutex;
  return *lock;
}

void new_stask_thread_() {
  auto* t = new scheduler_thread;
  try {
    t->detach(0);
  } catch (...) {
    delete t;
    throw;
  }
  scheduler().thread_running = true;
}

void handle_stasks() {
  for (;;) {
    std::vector<due_entry> due_now;
    int64_t wait = 0;
    semaphore* wake = nullptr;
    {
      rec_lock lock(task_lock());
      scheduler_state& s = scheduler();
      if (s.due_table.empty()) {
        s.thread_running = false;
        return;
      }
      wake = s.wake;
      const int64_t now = relative_time();
      auto earliest = s.due_table.begin();
      if (earliest->first > now) {
        wait = earliest->first - now;
      } else {
        for (const int64_t id : earliest->second) {
          task_record& record = s.tasks.at(id);
          record.running = true;
          due_now.push_back({id, record.ex, record.r});
        }
        s.due_table.erase(earliest);
      }
    }
    if (due_now.empty()) {
      try {
        wake->wait_ms(wait);
      } catch (...) {
      }
      continue;
    }
    for (const due_entry& entry : due_now) {
      if (entry.ex.empty()) {
        run_step(entry.id, entry.r);
      } else {
        entry.ex.execute(runnable_f<dispatched_task>(new dispatched_task(entry.id, entry.r)));
      }
    }
  }
}

void schedule_task_executor(int64_t* out_id, int64_t time, schedule_task_time kind, const executor& ex,
                            const runnable& r) {
  if (x_schedule_task_executor2) {
    x_schedule_task_executor2(out_id, time, kind, ex.function, ex.context, r.run, r.del, r.arg);
    return;
  }
  if (x_schedule_task_executor) {
    const int64_t id = x_schedule_task_executor(time, kind, ex.function, ex.context, r.run, r.del, r.arg);
    if (out_id) *out_id = id;
    return;
  }
  need_own_scheduler("schedule_task_executor");
  runnable ended;
  {
    rec_lock lock(task_lock());
    scheduler_state& s = scheduler();
    if (!s.wake) s.wake = new semaphore(2147483647, 0);
    pool_locked();
    const int64_t id = ++s.last_id;
    if (out_id) *out_id = id;
    s.tasks.emplace(id, task_record{time, kind, ex, r});
    const int64_t due = kind == stt_absolute ? time : kind == stt_every ? relative_time() + time : 0;
    if (enter_due_locked(id, due, &ended)) return;
  }
  delete_unrun(ended);
  throw exception::function("schedule_task");
}

void schedule_task_executor(int64_t time, schedule_task_time kind, const executor& ex, const runnable& r) {
  schedule_task_executor(nullptr, time, kind, ex, r);
}

void schedule_task(int64_t* out_id, int64_t time, schedule_task_time kind, bool on_pool, const runnable& r) {
  if (x_schedule_task2) {
    x_schedule_task2(out_id, time, kind, on_pool ? 1 : 0, r.run, r.del, r.arg);
    return;
  }
  if (x_schedule_task) {
    const int64_t id = x_schedule_task(time, kind, on_pool ? 1 : 0, r.run, r.del, r.arg);
    if (out_id) *out_id = id;
    return;
  }
  need_own_scheduler("schedule_task");
  schedule_task_executor(out_id, time, kind, on_pool ? scheduler_pool() : executor{}, r);
}

void schedule_task(int64_t time, schedule_task_time kind, bool on_pool, const runnable& r) {
  schedule_task(nullptr, time, kind, on_pool, r);
}

void cancel_task(int64_t id) {
  if (x_cancel_task) {
    x_cancel_task(id);
    return;
  }
  need_own_scheduler("cancel_task");
  if (id < 1) return;
  runnable doomed;
  {
    rec_lock lock(task_lock());
    scheduler_state& s = scheduler();
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return;
    task_record& record = it->second;
    if (record.running) {
      record.cancel_requested = true;
      return;
    }
    remove_from_due_table(s, id, record.due);
    doomed = record.r;
    s.tasks.erase(it);
    s.wake->post();
  }
  delete_unrun(doomed);
}

executor scheduler_pool() {
  if (x_scheduler_pool) {
    executor ex;
    x_scheduler_pool(&ex.function, &ex.context);
    return ex;
  }
  need_own_scheduler("scheduler_pool");
  rec_lock lock(task_lock());
  return pool_locked().as_executor();
}

fut<int> ptimer(int64_t deadline, int64_t* out_id) {
  fut<int> result;
  schedule_task_executor(out_id, deadline, stt_absolute, executor{}, runnable{&run_ptimer, &end_ptimer, new fut<int>(result)});
  return result;
}

void wake_scheduler() {
  rec_lock lock(task_lock());
  if (scheduler().wake) scheduler().wake->post();
}

}  // namespace vexa
