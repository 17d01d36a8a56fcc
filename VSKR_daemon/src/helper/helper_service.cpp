#include "daemon/helper_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "daemon/installation.h"
#include "daemon/launchd_jobs.h"
#include "daemon/osx_session.h"
#include "flags/item.h"

namespace daemon_service {
namespace {

const flag::item g_install_as_root("2020-02-04 LIB-1075 run service install as root", false);
const flag::item g_new_version("2021-07-21 LIB-1191 raise daemon version on unix", false);
const flag::item g_watch_on_10_9("2021-11-15 QUOREVRION-1688 change launchd on osx 10.9", false);

const vexa::errlog g_install_log("install_service");
const vexa::errlog g_remove_log("remove_service");

constexpr size_t k_longest_service_name = 99;
constexpr int64_t k_removal_limit_seconds = 60;
// pkexec's exit statuses of its own: the person at the prompt dismissed it,
// or the authorization could not be had.
constexpr int k_pkexec_dismissed = 126;
constexpr int k_pkexec_refused = 127;
// What the prompt would show; pkexec shows a text of its own.
constexpr char k_prompt[] = "Installing VSKR Daemon.";

job_labels g_labels{"com.vskr_daemon.helper_service", "com.vskr_daemon.helper_agent"};
std::once_flag g_labels_built;

const user_ids_override* g_ids_override = nullptr;
const elevation_runner_override* g_runner_override = nullptr;

bool root_path(user_ids ids) {
  if (g_install_as_root.enabled()) return ids.real == 0 && ids.effective == 0;
  return ids.real == 0 || ids.effective == 0;
}

// Root runs the launcher and the bundle that the elevated run names: whoever
// can change either of them, or swap them in their folder, would run code of
// their own as root. Empty when all three are safe, else the reason.
std::string elevation_refusal(const std::string& launcher, const std::string& bundle) {
  for (const std::string& file : {launcher, bundle}) {
    if (std::string why = platform::check_root_owned(file); !why.empty()) return why;
  }
  for (const std::string& folder : {vexa::dirname(launcher), vexa::dirname(bundle)}) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return "cannot examine " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode)) return folder + " is not a folder";
    if (status.st_uid != 0) return folder + " is not owned by root";
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return folder + " is writable by group or others";
  }
  return {};
}

int install_as_root() {
  const installation& layout = installation::get();
  // Whatever was there goes first; a job that is not there fails harmlessly.
  try {
    osx::launchd::remove_daemon(service_label());
  } catch (const vexa::exception& e) {
    g_install_log.log_fmt_s("removing the old service: %1%", e.description());
  }
  if (!layout.new_version()) {
    try {
      osx::launchd::remove_agent(agent_label());
    } catch (const vexa::exception& e) {
      g_install_log.log_fmt_s("removing the old agent: %1%", e.description());
    }
  }
  const std::vector<std::string> service_command = layout.command_line({"--service"}, true);
  try {
    layout.install();
    // The copy skips an install folder whose parent is unsafe: a job for a
    // launcher that is not there would only fail at each start.
    if (!vexa::file_exists(service_command.front())) throw vexa::exception("no launcher in the install folder");
  } catch (const vexa::exception& e) {
    g_install_log.log_fmt_s("failed to copy service files: %1%", e.description());
    return k_copy_failed;
  }
  try {
    g_install_log.log_fmt("installing daemon ...");
    osx::launchd::install_daemon(service_label(), service_command);
    // The second generation's service starts the agents itself.
    if (layout.new_version()) return 0;
    g_install_log.log_fmt("installing agent ...");
    const std::string start_file =
        agent_watch_supported() ? vexa::dirname(service_command.front()) + "/agentstart" : std::string();
    osx::launchd::install_agent(agent_label(), layout.command_line({"--service-agent"}, true), start_file, false);
    return 0;
  } catch (const vexa::exception& e) {
    g_install_log.log_fmt_s("failed to install service: %1%", e.description());
    return k_jobs_failed;
  }
}

// The tool beside the desktop bundle, run again with administrator rights,
// is the one-shot installer: it takes the root path itself.
int install_elevated() {
  g_install_log.log_fmt("requesting elavate ...");
  // pkexec asks with a prompt of its own and shows no icon of ours.
  g_install_log.log_fmt_s("prompt: %1%", k_prompt);
  std::vector<std::string> arguments{"--service-install"};
  if (g_install_as_root.enabled()) arguments.insert(arguments.begin(), "--sudo");
  const std::vector<std::string> command = installation::get().command_line(arguments, false);
  g_install_log.log_fmt_s("launching install: %1%", command.front());
  if (std::string why = elevation_refusal(command.front(), vexa::get_this_dll_path()); !why.empty()) {
    g_install_log.log_fmt_s("authenticated install submit failed with error %1%", why);
    return k_elevation_failed;
  }
  const bool through_pkexec = current_user_ids().effective != 0;
  const platform::elevated_run elevated(elevation_runner(), !through_pkexec);
  const platform::elevated_result result =
      elevated.run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  if (through_pkexec && result.started && result.exit_status == k_pkexec_dismissed) {
    g_install_log.log_fmt_i("error AuthorizationCreate: %1%", k_elevation_dismissed);
    return k_elevation_dismissed;
  }
  if (!result.started || (through_pkexec && result.exit_status == k_pkexec_refused)) {
    g_install_log.log_fmt_s("authenticated install submit failed with error %1%",
                            result.started ? "not authorized" : result.error);
    return k_elevation_failed;
  }
  g_install_log.log_fmt("running ...");
  return result.exit_status;
}

}  // namespace

job_labels labels_for(const std::string& service_name) {
  if (service_name.empty() || service_name.size() > k_longest_service_name)
    return {"com.vskr_daemon.helper_service", "com.vskr_daemon.helper_agent"};
  return {"com." + service_name + ".helper_service", "com." + service_name + ".helper_agent"};
}

void build_labels() {
  std::call_once(g_labels_built, [] { g_labels = labels_for(installation::get().service_name()); });
}

std::string service_label() {
  build_labels();
  return g_labels.service;
}

std::string agent_label() {
  build_labels();
  return g_labels.agent;
}

bool agent_watch_supported() {
  return osx::os_version_at_least(10, 10) || (g_watch_on_10_9.enabled() && osx::os_version_at_least(10, 9));
}

int install_service(const std::string&, const std::string&, const std::string&) {
  build_labels();
  return root_path(current_user_ids()) ? install_as_root() : install_elevated();
}

int remove_service(bool spawn) {
  build_labels();
  g_remove_log.log_args("removing helper service %1%/%2% ... ", service_label().c_str(), agent_label());
  if (!spawn) {
    bool removed = true;
    try {
      osx::launchd::remove_daemon(service_label());
    } catch (const vexa::exception& e) {
      g_remove_log.log_fmt_s("err: %1%", e.description());
      removed = false;
    }
    // The agents go also when the service's job could not.
    try {
      osx::launchd::remove_agent(agent_label());
    } catch (const vexa::exception& e) {
      g_remove_log.log_fmt_s("err: %1%", e.description());
      removed = false;
    }
    if (removed) return 0;
    g_remove_log.log_fmt("failed to remove service");
    return k_job_removal_failed;
  }
  try {
    // In a session of its own: unloading the service's job ends the job's
    // process group, which would end the removal half-way.
    std::vector<std::string> arguments = installation::get().command_line({"--service-remove"}, true);
    // setsid would start and report a missing tool as a status of its own.
    if (!vexa::file_exists(arguments.front())) throw vexa::exception("no installed tool: " + arguments.front());
    return vexa::process::system("setsid", arguments, k_removal_limit_seconds);
  } catch (const vexa::exception& e) {
    g_remove_log.log_fmt_s("err: %1%", e.description());
    return k_removal_run_failed;
  }
}

user_ids current_user_ids() {
  if (g_ids_override) return g_ids_override->ids_;
  return {static_cast<unsigned>(::getuid()), static_cast<unsigned>(::geteuid())};
}

user_ids_override::user_ids_override(user_ids ids) : ids_(ids), previous_(g_ids_override) { g_ids_override = this; }

user_ids_override::~user_ids_override() { g_ids_override = previous_; }

elevation_runner_override::elevation_runner_override(platform::command_runner runner)
    : runner_(std::move(runner)), previous_(g_runner_override) {
  g_runner_override = this;
}

elevation_runner_override::~elevation_runner_override() { g_runner_override = previous_; }

platform::command_runner elevation_runner() {
  if (g_runner_override) return g_runner_override->runner_;
  return [](const std::vector<std::string>& command) { return platform::run_command(command); };
}

}  // namespace daemon_service
