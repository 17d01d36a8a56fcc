#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/tasks/executor.h"

// A serial queue on a thread of its own, as the capture work needs: tasks
// run one at a time in the order they were posted, away from the encoder's
// thread and the main loop.

namespace platform_x11 {

class serial_queue {
public:
  // name is the thread's name (cut to 15 bytes).
  explicit serial_queue(const std::string& name);
  // Runs what was posted before, then ends the thread.
  ~serial_queue();
  serial_queue(const serial_queue&) = delete;
  serial_queue& operator=(const serial_queue&) = delete;

  // Valid while the queue lives.
  vexa::executor executor();
  // Runs work on the queue and waits for it; what it throws reaches the
  // caller as vexa::exception.
  // Never from a task of the same queue.
  void run_sync(const std::function<void()>& work);

  class impl;

private:
  std::unique_ptr<impl> impl_;
};

}  // namespace platform_x11
