#pragma once

#include <string>

#include "platform/elevated_run.h"

// The helper service's two jobs, the root service's system job and the
// helper agent's job in every login session, and their installation and
// removal. Installing needs root: a root caller writes and loads the jobs
// itself; anyone else has the tool run again with administrator rights
// (pkexec), which then takes the root path. Lines go to the log components
// "install_service" and "remove_service".

namespace daemon_service {

// The result codes of install_service and remove_service besides 0 (done)
// and the exit status that an elevated or a removing run of the tool ended
// with.
inline constexpr int k_removal_run_failed = 898;  // the removing run failed or was killed after 60 s
inline constexpr int k_job_removal_failed = 910;  // removing one of the two jobs failed
inline constexpr int k_elevation_failed = 1002;   // the elevated run could not be started
inline constexpr int k_copy_failed = 1099;        // copying the daemon's files failed
inline constexpr int k_jobs_failed = 1114;        // writing or loading the jobs failed
inline constexpr int k_elevation_dismissed = -60006;

struct job_labels {
  std::string service;
  std::string agent;
};
// The labels of a service name: "com." + name + ".helper_service" and
// ".helper_agent" for a name of 1 to 99 bytes, else the built-in
// "com.vskr_daemon.helper_service" and "com.vskr_daemon.helper_agent".
job_labels labels_for(const std::string& service_name);
// Makes the job labels from the installation's service name once per
// process; later calls do nothing.
void build_labels();
std::string service_label();
std::string agent_label();

// Whether the job manager can start the agents when a watched file is
// touched: from release 10.10 on, or 10.9 with its fix flag.
bool agent_watch_supported();

// Installs both jobs (the second generation only the system job) and
// copies the daemon's files into the install folder; returns 0 or a result
// code above. The credentials are accepted for the callers' sake and are
// neither used nor logged. Without root rights, the elevated run of the
// tool beside the desktop bundle returns: the tool's exit status,
// k_elevation_dismissed when the prompt was dismissed, or k_elevation_failed
// when it could not run (the launcher, the bundle or their folder not
// root-owned or writable by group or others, the reason logged).
int install_service(const std::string& domain, const std::string& user, const std::string& password);

// spawn = false removes both jobs in this process (root only): 0, or
// k_job_removal_failed when either failed (the other is removed all the
// same). spawn = true runs the installed tool with "--service-remove" in a
// session of its own, so that unloading the service's job does not end it
// too, and waits up to 60 seconds on the relative clock: its exit status,
// or k_removal_run_failed when it could not run or had to be killed.
int remove_service(bool spawn);

// The user ids this process runs with, as the choice between the root path
// and the elevation path and the tool's "--sudo" read them.
struct user_ids {
  unsigned real = 0;
  unsigned effective = 0;
};
user_ids current_user_ids();

// While it lives, current_user_ids() answers ids: tests stand in for a
// caller that is not root. Overrides nest; one thread makes and ends them.
class user_ids_override {
public:
  explicit user_ids_override(user_ids ids);
  ~user_ids_override();
  user_ids_override(const user_ids_override&) = delete;
  user_ids_override& operator=(const user_ids_override&) = delete;

private:
  user_ids ids_;
  const user_ids_override* previous_;

  friend user_ids current_user_ids();
};

// While it lives, the elevation path hands its command line ("pkexec"
// first unless the effective user is root) to runner instead of running it,
// so that a test answers for the person at the prompt: pkexec's exit status
// 126 is the dismissed prompt, 127 a refusal. Overrides nest.
class elevation_runner_override {
public:
  explicit elevation_runner_override(platform::command_runner runner);
  ~elevation_runner_override();
  elevation_runner_override(const elevation_runner_override&) = delete;
  elevation_runner_override& operator=(const elevation_runner_override&) = delete;

private:
  platform::command_runner runner_;
  const elevation_runner_override* previous_;

  friend platform::command_runner elevation_runner();
};

// The runner in force: the override's, else the real one.
platform::command_runner elevation_runner();

}  // namespace daemon_service
