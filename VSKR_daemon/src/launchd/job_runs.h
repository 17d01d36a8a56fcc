#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/log/errlog.h"

// What the job files' code shares: the system programs it runs by their
// macOS names, its pauses, and the writing of a job file.
namespace osx::launchd::job_runs {

extern const vexa::errlog g_log;

// One of the job manager's job folders ("LaunchAgents", "LaunchDaemons")
// under the platform root, with a "/" at its end.
std::string job_folder(const std::string& name);

// The command that stands for a system program here, followed by
// arguments; throws vexa::exception when this system has none.
std::vector<std::string> command_of(const std::string& program, const std::vector<std::string>& arguments);

// Runs the command and waits for its end for at most limit_seconds
// (killed and "system" thrown past it); returns its exit status.
int run_waited(const std::vector<std::string>& command, int64_t limit_seconds);
// Starts the command in a session of its own, waited for by nobody.
void run_detached(const std::vector<std::string>& command);

// One wait on the relative clock; logs "pause %1% ms" once its end is
// fixed.
void pause_ms(int64_t ms);

// Writes document as the whole file, then mode 0644 and owner 0:0 (whose
// failures are not checked: only root can give a file away). Throws the
// file layer's vexa::exception.
void write_job_file(const std::string& path, const std::string& document);

}  // namespace osx::launchd::job_runs
