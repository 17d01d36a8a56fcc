#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/system/process.h"
#include "daemon/launchd_jobs.h"
#include "daemon/plist.h"
#include "flags/item.h"
#include "job_runs.h"

namespace osx::launchd {

namespace {

const flag::item g_modern_sequence("2022-11-25 LIB-1305 modernize launchd daemon", false);
const flag::item g_wait_for_launchctl("2021-09-07 LIB-1202 osx wait for launch ctl", false);

const vexa::errlog g_write_log("launch");
using job_runs::g_log;

constexpr int64_t k_status_limit_seconds = 60;
constexpr int64_t k_older_limit_seconds = 60;
// About 10 seconds for the job manager to take the job in or out.
constexpr int k_list_tries = 20;
constexpr int64_t k_list_pause_ms = 500;
// A detached launchctl is not waited for; the caller gives it a moment.
constexpr int64_t k_detached_pause_ms = 100;

std::string service_target(const std::string& label) { return "system/" + label; }

}  // namespace

std::string daemon_job_file(const std::string& label) {
  return job_runs::job_folder("LaunchDaemons") + label + ".plist";
}

int64_t launchctl_status(const std::vector<std::string>& arguments) {
  const std::vector<std::string> command = job_runs::command_of("/bin/launchctl", arguments);
  // The child's end is waited for after its output: a launchctl that has
  // closed its output may not have ended yet, and reading its status then
  // would take a loaded job for one that is not listed.
  vexa::process child(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  child.close_write();
  std::string ignored;
  while (child.read(&vexa::process::string_reader, &ignored, k_status_limit_seconds)) {
  }
  int64_t status = -1;
  if (!child.wait(k_status_limit_seconds, &status)) throw vexa::exception::function("launchctl_status");
  g_log.log(vexa::fmt("%1% done with: %2%")
                .add(arguments.empty() ? std::string() : arguments.front())
                .add(std::to_string(status))
                .str());
  return status;
}

void wait_listed(const std::string& label, bool listed) {
  for (int tries = 1;; ++tries) {
    if ((launchctl_status({"list", label}) == 0) == listed) return;
    if (tries == k_list_tries) break;
    job_runs::pause_ms(k_list_pause_ms);
  }
  g_log.log(vexa::fmt(listed ? "not listed after %1% tries" : "still listed after %1% tries")
                .add(std::to_string(k_list_tries))
                .str());
}

void control_daemon(const std::string& label, bool start) {
  g_log.log(vexa::fmt("%1%: %2%").add(start ? "load" : "unload").add(label).str());
  const std::string path = daemon_job_file(label);
  if (g_modern_sequence.enabled()) {
    const bool listed = launchctl_status({"list", label}) == 0;
    const std::string target = service_target(label);
    launchctl_status({"enable", target});
    if (!start) {
      launchctl_status({"bootout", target});
      if (listed) wait_listed(label, false);
    } else if (listed) {
      launchctl_status({"kickstart", "-k", target});
    } else {
      launchctl_status({"bootstrap", "system", path});
      wait_listed(label, true);
    }
    return;
  }
  const std::vector<std::string> command = job_runs::command_of("/bin/launchctl", {start ? "load" : "unload", "-w", path});
  if (g_wait_for_launchctl.enabled()) {
    try {
      // Ended within the limit: its exit status does not matter.
      job_runs::run_waited(command, k_older_limit_seconds);
      return;
    } catch (const vexa::exception&) {
      // The detached run below is the older sequence's own fallback.
    }
  }
  job_runs::run_detached(command);
  job_runs::pause_ms(k_detached_pause_ms);
}

void install_daemon(const std::string& label, const std::vector<std::string>& program_arguments) {
  const std::string document = vexa::plist::document({
      vexa::plist::key_string("Label", label),
      vexa::plist::key_array("ProgramArguments", program_arguments),
      vexa::plist::key_bool("RunAtLoad", true),
      vexa::plist::key_bool("OnDemand", false),
  });
  const std::string path = daemon_job_file(label);
  g_write_log.log(vexa::fmt("writing pinfo: %1%").add(path).str());
  job_runs::write_job_file(path, document);
  control_daemon(label, true);
}

void remove_daemon(const std::string& label) {
  control_daemon(label, false);
  delete_job_file(daemon_job_file(label));
}

}  // namespace osx::launchd
