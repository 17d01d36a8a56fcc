#pragma once

#include <memory>

#include "base/tasks/fut.h"

namespace platform {
class watched_process;
}

namespace daemon_impl {

// A process the daemon did not fork, watched until it exits. The watch
// keeps the process's descriptor, so that a stop through it never hits
// another process that was later given the same number.
class exit_watch {
public:
  // Completes with 0 when the process exits; the exit status is not known
  // here. Completed on the watcher's thread: continuations post their work
  // to an executor.
  const vexa::fut<int>& exited() const { return exited_; }

  // Kills the watched process; nothing happens once it has ended, even
  // when its number belongs to another process by now.
  void kill() const;

private:
  friend exit_watch watch_exit(int pid);

  vexa::fut<int> exited_;
  std::shared_ptr<platform::watched_process> process_;
};

// Watches pid from any thread. Throws vexa::exception's system-call error
// for "pidfd_open" in the context "init" when there is no such process,
// leaving nothing behind, or for the watcher's own calls when it cannot be
// made (a later call tries again).
exit_watch watch_exit(int pid);

}  // namespace daemon_impl
