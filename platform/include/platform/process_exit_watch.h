#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace platform {

// A failed call of the exit watch: the call's name and its errno.
class exit_watch_error : public std::system_error {
public:
  exit_watch_error(int err, const char* call, bool registering)
      : std::system_error(err, std::generic_category(), call), call_(call), registering_(registering) {}
  const char* call() const { return call_; }
  // True when watching one pid failed, false when the watcher could not
  // be made.
  bool registering() const { return registering_; }

private:
  const char* call_;
  bool registering_;
};

// One process under watch, held by its process descriptor for as long as
// this object lives: a signal sent through it reaches that process only,
// never a later one that was given the same number.
class watched_process {
public:
  watched_process(int pid, int descriptor);
  ~watched_process();
  watched_process(const watched_process&) = delete;
  watched_process& operator=(const watched_process&) = delete;

  int pid() const { return pid_; }
  // Sends sig to the watched process. False when it could not be sent, as
  // once that process has ended: the signal then reaches nobody.
  bool signal(int sig) const;

private:
  friend class process_exit_watch;

  int pid_;
  int descriptor_;
  std::function<void()> on_exit_;
};

// The one watcher of process exits in the process: a descriptor per
// watched pid, all served by a single thread. Made on first use and never
// destroyed, since watches may be registered until the process ends.
class process_exit_watch {
public:
  // The watcher, made and started on the first call. Throws
  // exit_watch_error naming the failed call; a later call tries again.
  static process_exit_watch& instance();

  // Watches pid: on_exit runs once, on the watcher's thread, when that
  // process ends (at once when it has ended but was not yet reaped).
  // Throws exit_watch_error naming "pidfd_open" when there is no such
  // process, which leaves nothing registered.
  std::shared_ptr<watched_process> watch(int pid, std::function<void()> on_exit);

  // How many watches wait for their process's exit.
  size_t pending() const;

private:
  process_exit_watch();
  void run();

  struct state;
  state* state_;
};

}  // namespace platform
