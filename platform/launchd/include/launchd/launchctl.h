#pragma once

#include <string>

namespace launchd {

// The launchctl stand-in: checks the verb and its arguments (usage on
// stderr and exit 64 when they are wrong), makes a job file's path
// absolute, asks the supervisor under root ("" on a live system) and
// prints its answer, on stdout when it succeeded, else on stderr. Returns
// the exit code (launchd::exit_code; launchctl_usage lists them).
int launchctl_main(const std::string& root, int argc, char** argv);

}  // namespace launchd
