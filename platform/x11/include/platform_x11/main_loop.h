#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/tasks/executor.h"
#include "platform_x11/x_types.h"

// The process's main queue. Window work of the sharing side (the
// whiteboard, the clipboard's selection window, key and pointer posting,
// the keyboard-layout caches) runs on one thread, one task at a time, the
// way an application's main thread runs it; the X events of the windows it
// made come back to the same thread. Any thread may post to it.
//
// One thread runs the loop (run); in the stream proxy process that is the
// process's main thread, in tests the test's main thread while the test
// body runs on another (run_with_main_loop). While no thread runs it,
// run_sync runs the work on the calling thread, one caller at a time, and
// posted work and timers wait for the loop.

namespace platform_x11 {

class main_loop {
public:
  // The process-wide loop.
  static main_loop& get();

  main_loop(const main_loop&) = delete;
  main_loop& operator=(const main_loop&) = delete;

  // Queues work for the loop thread and returns; work posted from the loop
  // thread runs after the current task. What work throws is logged under
  // "main_loop" and dropped.
  void post(std::function<void()> work);
  // Runs work on the loop thread and waits for it; on the loop thread it
  // runs at once. What work throws is rethrown to the caller.
  void run_sync(const std::function<void()>& work);
  // An executor that posts; valid for the life of the process.
  vexa::executor executor();

  // Calls tick on the loop thread every interval until cancelled; the
  // first tick comes one interval from now. Any thread.
  uint64_t add_timer(std::chrono::milliseconds interval, std::function<void()> tick);
  // After it returns on the loop thread the tick never runs again; from
  // another thread a tick already running may finish.
  void cancel_timer(uint64_t id);

  // The loop's own connection to $DISPLAY, opened on first use; null when
  // no display opens. Only for work running on the loop (or in run_sync).
  Display* display();
  // Delivers the events of window to handler on the loop thread until
  // unwatch; both only from work on the loop.
  void watch_window(x_window window, std::function<void(const XEvent&)> handler);
  void unwatch_window(x_window window);

  // Runs the loop on the calling thread until quit; that thread is the
  // loop thread meanwhile. Posted work left at quit runs at the next run.
  void run();
  // Any thread; the running loop returns after its current task.
  void quit();
  // Any thread: the loop returns once its queue is empty and never serves
  // again. Later posts are dropped and later run_sync calls throw
  // vexa::exception, so that no X work starts once the process tears its
  // X library down.
  void end();
  // Whether the calling thread is the one running the loop (or the one in
  // run_sync's stand-in).
  bool on_loop_thread() const;

  class impl;

private:
  main_loop();
  ~main_loop();
  impl* const impl_;
};

// Runs the main loop on the calling thread while body runs on a thread of
// its own, and returns once body returned and the loop stopped; rethrows
// what body threw. For tests and for programs whose main thread must serve
// the loop.
void run_with_main_loop(const std::function<void()>& body);

// For a program whose main thread runs another toolkit: serves the loop on
// a thread of its own from the first call on, until the process ends (or
// the library holding this copy of the loop unloads), where the loop is
// ended and its thread joined before the X library goes away. The loop's
// connection opens at the first call. Call it while the program starts,
// not from work that may run as it exits.
void serve_main_loop_on_own_thread();

}  // namespace platform_x11
