#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/piggyback_executor.h"
#include "base/tasks/runnable.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"

// Where the talk components run their work.

namespace vexa {

// One thread of its own that runs the posted work one after the other, in
// the order posted, until the executor is stopped.
class single_thread_executor final : public thread, public piggyback_executor {
public:
  explicit single_thread_executor(const std::string& name);
  // Stops the thread and waits for it; work still queued is deleted unrun.
  ~single_thread_executor() override;

  // Work posted from now on is deleted unrun; the thread ends after the
  // task it runs.
  void stop();
  executor as_executor() { return piggyback_executor::as_executor(); }

protected:
  void wake() override;
  void run() override;

private:
  semaphore wakes_{1 << 30, 0};
  std::atomic<bool> stopping_{false};
};

// Holds the work posted to it until its start step's future has a value,
// then hands it, in the order posted, to the target, and from then on
// hands every work over at once. The start step runs once, on the first
// post. When its future fails the held work never runs; it is deleted with
// the executor.
class init_executor {
public:
  using start_step = std::function<fut<bool>()>;

  init_executor(executor target, start_step start);
  ~init_executor();
  init_executor(const init_executor&) = delete;
  init_executor& operator=(const init_executor&) = delete;

  void execute(const runnable& r);
  executor as_executor() { return executor::of(this); }
  bool opened();

private:
  void drain();

  const executor target_;
  std::mutex mutex_;
  std::deque<runnable> waiting_;  // mutex_
  start_step start_;              // mutex_; empty once run
  bool open_ = false;             // mutex_
};

}  // namespace vexa

namespace talk {

// Kinds of talk work, each asking get_executor for where it runs.
enum executor_kind : int {
  call_control_work = 0,  // call control and the talk session
  audio_work = 1,         // audio sockets and audio handlers
  video_library_work = 2, // the video library's callbacks
  video_handler_work = 3, // video handlers and the camera test
};

// Decided on every call by the flag "2019-12-12 QUORLUMVAR-5424 fix
// deadlock in talk video": off, every kind shares one thread; on, kinds 0
// to 2 share one serial queue on the host's scheduler pool and kind 3 waits
// in front of it until the video library has started. The executors are
// made on first use and live to the end of the process.
vexa::executor get_executor(int kind);

// The future of the video library's start, which opens the kind-3 work:
// the first call starts the library on the host's scheduler pool, with its
// callbacks on a thread of its own. Defined with the video plug-in.
vexa::fut<bool> video_system_init_future();

}  // namespace talk
