#pragma once

#include <cstdint>

#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "base/threads/locks.h"

namespace vexa {

// How the time argument of a timed task is read.
enum schedule_task_time : int {
  stt_absolute = 0,   // a deadline on the relative clock; runs once
  stt_every = 1,      // a period: first run one period after scheduling
  stt_every_now = 2,  // a period: first run at once
};
// Repeating tasks run again one period after each run ends.

// The process-wide scheduler. Every call may be made from any thread, also
// from inside a running task. run and del of a task are called with no lock
// held; del exactly once, when the task ends or is cancelled. Ids are
// unique in the process and start at 1.
//
// Scheduling takes the runnable over even when it throws (when the
// scheduler thread cannot be started, del has been called by then).

// Runs r on ex; a null executor runs it on the scheduler thread itself,
// where it delays every other due task. The id is stored through out_id
// (when given) before the task can run.
void schedule_task_executor(int64_t* out_id, int64_t time, schedule_task_time kind, const executor& ex,
                            const runnable& r);
void schedule_task_executor(int64_t time, schedule_task_time kind, const executor& ex, const runnable& r);
// Runs r on the scheduler pool (on_pool) or on the scheduler thread.
void schedule_task(int64_t* out_id, int64_t time, schedule_task_time kind, bool on_pool, const runnable& r);
void schedule_task(int64_t time, schedule_task_time kind, bool on_pool, const runnable& r);

// Ends a task: one that waits is removed and its del called here; one that
// has been handed to its executor still runs once, then ends. Ids below 1
// and ids of ended tasks are ignored.
void cancel_task(int64_t id);

// The executor of the scheduler pool: no thread limit, idle threads end
// after 5000 ms. It lives to the end of the process.
executor scheduler_pool();
extern int32_t g_scheduler_pool_max;

// The lock of the scheduler's tables; made on first use, never freed.
rec_mutex& task_lock();

// A future that becomes 1 when relative time reaches deadline. The timer's
// task id goes to out_id; cancelling it fails the future.
fut<int> ptimer(int64_t deadline, int64_t* out_id = nullptr);

// Makes the scheduler thread look at its table again. Tests that move a
// manual clock call it; when no scheduler exists yet it does nothing.
void wake_scheduler();

// Starts the scheduler thread; called with task_lock held.
void new_stask_thread_();
// The body of the scheduler thread.
void handle_stasks();

// Hooks of a plug-in's build, bound to the host's scheduler; null in a
// program.
extern int64_t (*x_schedule_task)(int64_t time, int kind, int on_pool, void (*run)(void*), void (*del)(void*),
                                  void* arg);
extern void (*x_schedule_task2)(int64_t* out_id, int64_t time, int kind, int on_pool, void (*run)(void*),
                                void (*del)(void*), void* arg);
extern int64_t (*x_schedule_task_executor)(int64_t time, int kind, executor::function_type function, void* context,
                                           void (*run)(void*), void (*del)(void*), void* arg);
extern void (*x_schedule_task_executor2)(int64_t* out_id, int64_t time, int kind, executor::function_type function,
                                         void* context, void (*run)(void*), void (*del)(void*), void* arg);
extern void (*x_cancel_task)(int64_t id);
extern void (*x_scheduler_pool)(executor::function_type* out_function, void** out_context);

}  // namespace vexa
