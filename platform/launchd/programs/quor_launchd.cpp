// The job supervisor of an installed system, started by the system's init
// (quor_launchd.service) as root.
#include <unistd.h>

#include <cstdio>

#include "launchd/supervisor.h"

int main() {
  if (::geteuid() != 0) {
    std::fputs("quor_launchd: runs as root only\n", stderr);
    return 1;
  }
  return launchd::run_supervisor({});
}
