#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The job manager's job files and the launchctl runs that load, restart,
// unload and remove them: the helper agent's job in every login session and
// the root service's system job. Every system program is run through the
// platform's program table, and the job folders lie under the platform
// root. Every call blocks its thread: program runs wait up to their limits,
// and pauses are waits on the relative clock. Lines go to the log
// component "launchd" (the daemon's job file writing to "launch").
//
// Each pause logs "pause %1% ms" with its length once its end is fixed, so
// that a test moving a manual clock knows when and how far to move it.

namespace osx::launchd {

// The job file of a label in the per-session job folder and in the system
// job folder: "<folder>/<label>.plist".
std::string agent_job_file(const std::string& label);
std::string daemon_job_file(const std::string& label);

// Helper agent in every login session.

// Writes the agent's job file and loads it into every session that exists
// now, then touches the start file (an empty start file path means an agent
// kept alive instead of one started by the file). With wake, the login
// window is restarted first when nobody is logged in. Fails only when the
// session list (or, before 10.10, the console owner) cannot be had; a job
// file that cannot be written ends it quietly after "unable to write pinfo";
// each session's failure is logged and the next one processed.
void install_agent(const std::string& label, const std::vector<std::string>& program_arguments,
                   const std::string& start_file, bool wake);
// Unloads the job from every session, waits 3 seconds and deletes its file.
// Fails only as install_agent does.
void remove_agent(const std::string& label);
// False when the file could not be written (logged).
bool write_agent_file(const std::string& label, const std::vector<std::string>& program_arguments,
                      const std::string& start_file);
// Loads (start) or unloads the job in the login of process login_pid owned by
// user, from 10.10 on. Never fails: failures are logged.
void update_agent_gui(uint32_t login_pid, const std::string& user, const std::string& label, bool start);
// The same before 10.10, for the user's own job manager; the console
// session is also loaded through sudo. Never fails: failures are logged.
void update_agent_legacy(uint32_t uid, const std::string& label, bool start, bool console_session);
// Touches the start file so that the agents start; an empty path does
// nothing. Never fails: a failure is logged.
void touch_watch_file(const std::string& path);
// Never fails: a failure is logged.
void delete_job_file(const std::string& path);

// The root service's system job.

// Writes the job file, then loads or restarts the job. Throws the file
// layer's vexa::exception when the file cannot be written (nothing is
// loaded then) and what control_daemon throws.
void install_daemon(const std::string& label, const std::vector<std::string>& program_arguments);
// Loads, or restarts when loaded (start), or unloads the job. Throws
// vexa::exception when launchctl cannot be run or its status run passes its
// limit; exit statuses only choose the next step.
void control_daemon(const std::string& label, bool start);
// Unloads the job, then deletes its file, also when the unload failed
// through exit statuses. Throws as control_daemon.
void remove_daemon(const std::string& label);
// Runs launchctl with arguments and returns its exit status (-1 when the
// runner gave none). Throws vexa::exception when it cannot be run or stays
// silent past 60 seconds.
int64_t launchctl_status(const std::vector<std::string>& arguments);
// Asks "list" up to 20 times, 500 ms apart, until the job's presence equals
// listed; gives up with "not listed after 20 tries" (or "still listed ...").
// Throws as launchctl_status.
void wait_listed(const std::string& label, bool listed);

}  // namespace osx::launchd
