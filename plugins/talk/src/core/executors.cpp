/*
 * Provides the executors on which talk work runs. A flag chooses between one dedicated thread for
 * everything and a queue on the shared scheduler pool. In the second scheme video work first
 * passes through an init_executor, which holds it until the video system has started and then
 * hands it to the same queue in its original order.
 */
#include "talk/executors.h"

#include <utility>
#include <vector>

#include "base/log/errlog.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/timed_task.h"
#include "flags/item.h"

namespace vexa {

single_thread_executor::single_thread_executor(const std::string& name) : thread(false, name, 0) { detach(); }

single_thread_executor::~single_thread_executor() {
  stop();
  synchronize();
}

void single_thread_executor::stop() {
  // The exchange lets only the first call post, so stopping twice is harmless.
  if (stopping_.exchange(true)) return;
  // Without this wake the loop could sleep on and never see the flag.
  wakes_.post();
}

void single_thread_executor::wake() { wakes_.post(); }

void single_thread_executor::run() {
  for (;;) {
    wakes_.wait();
    // Tested before running tasks, so work still queued when the stop is noticed is not run by
    // this loop.
    if (stopping_) return;
    execute_tasks();
  }
}

init_executor::init_executor(executor target, start_step start) : target_(target), start_(std::move(start)) {}

init_executor::~init_executor() {
  // Work that never got through still has to be released, though it is not run.
  for (const runnable& r : waiting_) delete_unrun(r);
}

bool init_executor::opened() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return open_;
}

// The first call takes the start step out under the lock, so the start is triggered once. Later
// calls find it empty and only add to the waiting list until the executor opens.
void init_executor::execute(const runnable& r) {
  start_step start;
  bool open = false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    open = open_;
    if (!open) {
      waiting_.push_back(r);
      start.swap(start_);
    }
  }
  if (open) {
    target_.execute(r);
    return;
  }
  if (!start) return;
  // Called without the mutex, since the start may finish at once and drain locks it again.
  const fut<bool> started = start();
  // The callback uses this object directly, so the object must live until the start has answered.
  started.then(executor::immediate(), runnable_of([this, started] {
                 if (started.status() == fut_set) {
                   drain();
                   return;
                 }
                 static const errlog log("init_executor");
                 log.log("start failed, held work stays: " + started.exception()->description());
               }));
}

// Opens only when the list is found empty under the lock, which keeps the order. If A and B wait
// and C arrives while they are passed on, C joins the list, goes in the next round, and the round
// after that opens.
void init_executor::drain() {
  for (;;) {
    std::deque<runnable> taken;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (waiting_.empty()) {
        open_ = true;
        return;
      }
      taken.swap(waiting_);
    }
    for (const runnable& r : taken) target_.execute(r);
  }
}

}  // namespace vexa

namespace talk {

namespace {

flag::item g_deadlock_fix("2019-12-12 QUORLUMVAR-5424 fix deadlock in talk video", false);

// The executors of the flag's two schemes, each made once on first use.
// They are never destroyed: work may be posted to them until the process
// ends, also from threads that outlive static destruction.
vexa::executor one_thread() {
  static auto* const thread = new vexa::single_thread_executor("talk");
  return thread->as_executor();
}

struct pool_scheme {
  // Declared before the video executor, whose initializer uses it.
  vexa::queued_executor queue{vexa::scheduler_pool()};
  vexa::init_executor video{queue.as_executor(), &video_system_init_future};
};

pool_scheme& pool() {
  static auto* const scheme = new pool_scheme;
  return *scheme;
}

}  // namespace

// With the flag off the kind makes no difference. With it on, only video handler work waits for
// the video system, and other work goes straight to the queue.
vexa::executor get_executor(int kind) {
  if (!g_deadlock_fix.enabled()) return one_thread();
  pool_scheme& scheme = pool();
  return kind == video_handler_work ? scheme.video.as_executor() : scheme.queue.as_executor();
}

}  // namespace talk
