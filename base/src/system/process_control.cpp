#include "base/system/process_control.h"

#include <signal.h>
#include <unistd.h>

namespace vexa {

namespace {
void ignore_child(int) {}
}  // namespace

void disable_sigpipe() { signal(SIGPIPE, SIG_IGN); }

void disable_sigchild() {
  struct sigaction action {};
  action.sa_handler = ignore_child;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
}

void silent_terminate(bool clean) {
  if (clean) _exit(0);
  kill(getpid(), SIGKILL);
  _exit(1);  // not reached: SIGKILL cannot be caught
}

}  // namespace vexa
