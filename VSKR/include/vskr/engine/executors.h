#pragma once

#include <deque>
#include <mutex>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "base/threads/thread_pool.h"

// Where the engine's work runs. Every encoder serialises its protocol work
// on a thread of its own; the decoders of a process share one pool, each
// serialising its own work on top of it.

namespace vskr {

// A thread that runs the runnables handed to it one at a time, in the order
// of their execute calls. It is never destroyed: an executor copy kept by a
// timed task may still call execute long after stop, and must then find an
// object that refuses the runnable rather than freed memory. Its thread ends
// once stop has been called and the runnables queued before it have run.
class thread_executor : public vexa::thread {
public:
  // Any thread, also one of this executor's runnables. Throws "execute"
  // (having taken nothing) once stop has been called.
  void execute(const vexa::runnable& r);
  // Any thread; the runnables queued so far still run.
  void stop();

  // Creates and starts one; throws "detach" when its thread cannot start.
  static thread_executor* start();

protected:
  void run() override;

private:
  thread_executor();
  ~thread_executor() override = default;

  std::mutex mutex_;
  std::deque<vexa::runnable> queue_;
  vexa::semaphore wake_{1, 1};
  // The semaphore to post when the thread sleeps on it, else null.
  vexa::semaphore* waiter_ = nullptr;
  bool running_ = true;
};

// A new thread_executor as an executor whose context is that executor.
// Throws "detach" when its thread cannot start.
vexa::executor create_thread_executor();
// Stops the thread_executor behind an executor of create_thread_executor.
void stop_thread_executor(const vexa::executor& executor);

// The process's shared decoder pool, created at the first call and kept
// for the life of the process: as many threads as the machine has hardware
// threads, each kept 3 s while idle. The pool runs different decoders'
// work in parallel; a decoder serialises its own on a queued executor.
vexa::executor decoder_pool();
// The pool behind decoder_pool(), for its thread counts.
vexa::thread_pool& decoder_thread_pool();

}  // namespace vskr
