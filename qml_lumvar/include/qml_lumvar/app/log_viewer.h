#pragma once

#include <string>

namespace lumvar_qml {

// Writes the instance counters of every registered object kind and the
// resolved state of every fix flag into the program's log, and returns once
// the log file holds them (a failure to wait is ignored).
void dump_diagnostics_to_log();

// The program that shows the log file and opens files: the desktop's opener.
inline constexpr const char* k_log_opener = "xdg-open";

}  // namespace lumvar_qml
