#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace daemon_testing {

// A child of the test, run as uid when given (which needs root), that lives
// until release() closes its pipe or a signal ends it. The destructor
// releases and reaps it, so no test leaves it behind.
class parked_child {
public:
  explicit parked_child(std::optional<uid_t> uid = std::nullopt) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[1]);
      // All three ids, so that the child's real uid is uid, as a program an
      // agent of that user started.
      if (uid && syscall(SYS_setresuid, *uid, *uid, *uid) != 0) _exit(2);
      char byte;
      while (read(ends[0], &byte, 1) == -1 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ends[0]);
    if (pid_ < 0) {
      close(ends[1]);
      throw std::runtime_error("fork");
    }
    release_ = ends[1];
  }
  parked_child(const parked_child&) = delete;
  parked_child& operator=(const parked_child&) = delete;
  ~parked_child() {
    release();
    reap();
  }

  pid_t pid() const { return pid_; }
  void release() {
    if (release_ != -1) close(release_);
    release_ = -1;
  }
  // True while the child has not ended; it stays unreaped either way.
  bool alive() const {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // The child's wait status; -1 when it was reaped before.
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace daemon_testing
