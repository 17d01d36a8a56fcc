#pragma once

#include <deque>
#include <mutex>

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "daemon/agent_link.h"

// The agent's main thread, which stands in for the application's run
// loop: the workspace changes and the link's start reach it as tasks.
namespace daemon_service::agent_loop {

// A queue of tasks and an eventfd that wakes the thread running them.
class main_queue {
public:
  // The process's one queue, never destroyed: the workspace watch and pool
  // tasks may still hand it work after a run has ended.
  static main_queue& get();

  main_queue(const main_queue&) = delete;
  main_queue& operator=(const main_queue&) = delete;

  // Takes r over. While no run is open it is deleted without running. Any
  // thread.
  void execute(const vexa::runnable& r);
  vexa::executor as_executor() { return vexa::executor::of(this); }

  // Starts a run: what an earlier run left is dropped, a stop no longer
  // holds. Before the run's tasks are posted.
  void open();
  // Runs the tasks on the calling thread until stop, then closes the run
  // (the tasks still queued are dropped).
  void run();
  // Makes run return once the tasks posted before it have run; wakes a
  // thread that waits with nothing to do. Any thread.
  void stop();

private:
  main_queue();

  void drop(std::deque<vexa::runnable>& tasks);

  std::mutex lock_;
  std::deque<vexa::runnable> tasks_;
  bool open_ = false;
  bool stopped_ = false;
  int wake_ = -1;
};

// The second generation's agent over link, on the calling (main) thread:
// the link's loop on the scheduler pool, the console reported as the flag
// "2021-12-13 LIB-1220 switch macosx agent to accessory" says, until the
// link's loop has ended. Returns 0.
int run_link(const vexa::refc_obj<daemon_impl::proxy_handler_console>& link);

// The handler run_link gives the workspace watch; runs on the main queue.
void workspace_changed(int kind);

}  // namespace daemon_service::agent_loop
