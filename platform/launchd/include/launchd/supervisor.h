#pragma once

#include <string>

namespace launchd {

struct supervisor_options {
  // The platform root: empty on a live system.
  std::string root;
  // Test builds only: a user without a password entry takes HOME from the
  // login manager's record of the user (a fixture's HOME line).
  bool home_from_logind = false;
};

// Runs the job supervisor in this process until SIGTERM (or SIGINT): the
// system domain's jobs as root, each graphical seat0 session's jobs as
// its user, the control socket for launchctl. On the signal every job's
// process group gets SIGTERM, what is left SIGKILL 2 s later, and once
// every job is reaped it returns 0. Returns 1 when it cannot start (its
// folders, its socket, or another supervisor on the socket), saying why
// on stderr. Uses no thread of its own; the job processes inherit its
// environment.
int run_supervisor(const supervisor_options& options);

}  // namespace launchd
