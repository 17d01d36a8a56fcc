#include <cctype>
#include <map>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/fmt.h"
#include "base/system/process.h"
#include "base/text/text.h"
#include "daemon/launchd_jobs.h"
#include "daemon/launchd_sessions.h"
#include "daemon/launchd_socket.h"
#include "daemon/osx_session.h"
#include "daemon/plist.h"
#include "flags/item.h"
#include "job_runs.h"
#include "platform/system_programs.h"

namespace osx::launchd {

namespace {

const flag::item g_touch_first("2021-08-17 LIB-1197 osx create agent file before installing launchd agent", false);
const flag::item g_wake_before_loading("2021-11-17 LIB-1200 update osx wake logon user", false);
const flag::item g_wake_after_loading("2021-08-17 LIB-1200 osx wake logon user", false);
const flag::item g_user_id_fix("2022-10-30 LIB-1292 fix user id detection", false);
const flag::item g_wait_exit("2022-11-25 LIB-1300 wait exit", false);

using job_runs::g_log;

constexpr int64_t k_id_limit_seconds = 30;
constexpr int64_t k_gui_limit_seconds = 10;
constexpr int64_t k_legacy_limit_seconds = 5;
// The job manager takes a while to act on each session's load; the next
// step gives it this long per session.
constexpr int64_t k_session_pause_ms = 100;
// The agents are given this long to end before their job file goes.
constexpr int64_t k_removal_pause_ms = 3000;

const char* const k_launchctl = "/bin/launchctl";
const char* const k_sudo = "/usr/bin/sudo";

void append(std::vector<std::string>& to, const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

// The user id that "id -u" printed, or empty when it printed none or
// something other than a number, which no target may be made of.
std::string user_id_of(std::string output) {
  if (g_user_id_fix.enabled()) vexa::trim(&output);
  if (output.empty()) {
    g_log.log("empty user");
    return {};
  }
  for (const char c : output) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      g_log.log(vexa::fmt("not a user id: %1%").add(output).str());
      return {};
    }
  }
  return output;
}

// The user id of user, or empty once its failure is logged.
std::string find_user_id(const std::string& user) {
  try {
    const std::vector<std::string> command = job_runs::command_of("id", {"-u", user});
    int64_t status = -1;
    const std::string output = vexa::process::system_immediate(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()), &status, k_id_limit_seconds);
    if (status > 0) {
      // The exit status says what went wrong; errno belongs to no call here.
      g_log.log(vexa::fmt("err: %1%").add(std::to_string(status)).str());
      return {};
    }
    return user_id_of(output);
  } catch (const vexa::exception& e) {
    g_log.log(vexa::fmt("err: %1%").add(e.description()).str());
    return {};
  }
}

// The launchctl arguments of one login's load or unload from 10.10 on;
// empty when the user's id cannot be had.
std::vector<std::string> gui_arguments(uint32_t login_pid, const std::string& user, const std::string& label,
                                       bool start) {
  const std::string path = agent_job_file(label);
  if (!os_version_at_least(10, 11)) {
    // launchctl runs sudo in the login's namespace, and sudo launchctl as
    // the login's user.
    std::vector<std::string> arguments{"bsexec", std::to_string(login_pid)};
    append(arguments, job_runs::command_of(k_sudo, {"-u", user}));
    append(arguments, job_runs::command_of(k_launchctl, {start ? "load" : "unload", path}));
    return arguments;
  }
  const std::string uid = find_user_id(user);
  if (uid.empty()) {
    g_log.log(vexa::fmt("failed to retrieve effective user id, will not load for user %1%").add(user).str());
    return {};
  }
  if (g_user_id_fix.enabled()) {
    if (start) return {"bootstrap", "gui/" + uid + "/", path};
    return {"bootout", "gui/" + uid + "/" + label};
  }
  if (start) return {"bootstrap", "gui/" + uid, path};
  return {"bootout", "gui/" + uid, path};
}

void run_launchctl(const std::vector<std::string>& arguments) {
  const std::vector<std::string> command = job_runs::command_of(k_launchctl, arguments);
  if (g_wait_exit.enabled()) {
    try {
      const int status = job_runs::run_waited(command, k_gui_limit_seconds);
      if (status != 0) g_log.log(vexa::fmt("launchctl ended with %1%").add(std::to_string(status)).str());
      return;
    } catch (const vexa::exception& e) {
      g_log.log(vexa::fmt("failed to run launctl: %1%").add(e.description()).str());
    }
  }
  job_runs::run_detached(command);
}

// The older login window restart: after loading, when nobody is logged in.
void wake_after_loading(const std::map<uint32_t, std::string>& sessions) {
  if (g_wake_before_loading.enabled() || !g_wake_after_loading.enabled() || !sessions.empty() ||
      !os_version_at_least(10, 11)) {
    return;
  }
  g_log.log("no sessions alive - restarting loginwindow");
  if (platform::system_program("/usr/bin/killall").empty()) {
    g_log.log("no login window restart");
    return;
  }
  try {
    job_runs::run_detached(job_runs::command_of("/usr/bin/killall", {"loginwindow"}));
  } catch (const vexa::exception& e) {
    g_log.log(vexa::fmt("error: %1%").add(e.description()).str());
  }
}

// Loads or unloads the job in every session of the list.
void update_sessions(const std::map<uint32_t, std::string>& sessions, const std::string& label, bool start) {
  if (!os_version_at_least(10, 10)) {
    const bool attached = attached_to_console();
    const uint32_t console_owner = get_console();
    for (const auto& [uid, folder] : sessions) {
      update_agent_legacy(uid, label, start, attached && uid == console_owner);
    }
    return;
  }
  for (const auto& [login_pid, user] : sessions) update_agent_gui(login_pid, user, label, start);
  if (start) wake_after_loading(sessions);
  if (!sessions.empty()) job_runs::pause_ms(k_session_pause_ms * static_cast<int64_t>(sessions.size()));
}

}  // namespace

std::string agent_job_file(const std::string& label) {
  return job_runs::job_folder("LaunchAgents") + label + ".plist";
}

bool write_agent_file(const std::string& label, const std::vector<std::string>& program_arguments,
                      const std::string& start_file) {
  const bool kept_alive = start_file.empty();
  std::vector<std::string> entries{
      vexa::plist::key_string("Label", label),
      vexa::plist::key_array("LimitLoadToSessionType", {"Aqua", "LoginWindow"}),
      vexa::plist::key_array("ProgramArguments", program_arguments),
      vexa::plist::key_bool("KeepAlive", kept_alive),
      vexa::plist::key_bool("RunAtLoad", kept_alive),
  };
  if (!kept_alive) {
    entries.push_back(vexa::plist::key_bool("Debug", true));
    entries.push_back(vexa::plist::key_array("WatchPaths", {start_file}));
  }
  const std::string path = agent_job_file(label);
  g_log.log(vexa::fmt("writing pinfo: %1%").add(path).str());
  try {
    job_runs::write_job_file(path, vexa::plist::document(entries));
  } catch (const vexa::exception&) {
    g_log.log("unable to write pinfo");
    return false;
  }
  return true;
}

void update_agent_gui(uint32_t login_pid, const std::string& user, const std::string& label, bool start) {
  g_log.log(vexa::fmt("agent in %1% update (start=%2%) for %3%")
                .add(std::to_string(login_pid))
                .add(start ? "1" : "0")
                .add(label)
                .str());
  try {
    const std::vector<std::string> arguments = gui_arguments(login_pid, user, label, start);
    if (arguments.empty()) return;
    g_log.log(vexa::fmt("starting: %1%").add(vexa::join_tokens(",", arguments)).str());
    run_launchctl(arguments);
  } catch (const vexa::exception& e) {
    g_log.log(vexa::fmt("failed to run launctl: %1%").add(e.description()).str());
  }
}

void update_agent_legacy(uint32_t uid, const std::string& label, bool start, bool console_session) {
  g_log.log(vexa::fmt("agent in %1% update (start=%2%) for %3% %4%")
                .add(std::to_string(uid))
                .add(start ? "1" : "0")
                .add(label)
                .add(console_session ? "1" : "0")
                .str());
  const std::string as_user = "#" + std::to_string(uid);
  try {
    const std::vector<std::string> load =
        job_runs::command_of(k_launchctl, {start ? "load" : "unload", "-S", "Aqua", agent_job_file(label)});
    if (!console_session) {
      submit_job(uid, load);
      return;
    }
    g_log.log("trying in session");
    std::vector<std::string> in_session = job_runs::command_of(k_sudo, {"-u", as_user});
    append(in_session, load);
    try {
      job_runs::run_waited(in_session, k_legacy_limit_seconds);
    } catch (const vexa::exception& e) {
      g_log.log(vexa::fmt("failed to run launctl: %1%").add(e.description()).str());
    }
  } catch (const vexa::exception& e) {
    g_log.log(vexa::fmt("failed to run launctl: %1%").add(e.description()).str());
    return;
  }
  if (start) {
    // The user's own job manager gets the job as well.
    update_agent_legacy(uid, label, true, false);
    return;
  }
  g_log.log("calling remove");
  try {
    std::vector<std::string> remove = job_runs::command_of(k_sudo, {"-u", as_user});
    append(remove, job_runs::command_of(k_launchctl, {"remove", label}));
    job_runs::run_waited(remove, k_legacy_limit_seconds);
  } catch (const vexa::exception& e) {
    g_log.log(vexa::fmt("failed to run launctl remove: %1%").add(e.description()).str());
  }
}

void touch_watch_file(const std::string& path) {
  if (path.empty()) return;
  if (g_user_id_fix.enabled()) {
    // A new file in its place, so that a watcher of the folder sees it come.
    try {
      if (vexa::file_exists(path)) vexa::delete_file(path);
    } catch (const vexa::exception&) {
    }
  }
  try {
    touch_file(path);
  } catch (const vexa::exception&) {
    g_log.log(vexa::fmt("unable to touch: %1%").add(path).str());
  }
}

void install_agent(const std::string& label, const std::vector<std::string>& program_arguments,
                   const std::string& start_file, bool wake) {
  if (g_touch_first.enabled()) touch_watch_file(start_file);
  if (!write_agent_file(label, program_arguments, start_file)) return;
  if (g_wake_before_loading.enabled() && wake) wake_logon(start_file);
  update_sessions(user_sessions(), label, true);
  if (!g_touch_first.enabled()) touch_watch_file(start_file);
}

void remove_agent(const std::string& label) {
  const std::string path = agent_job_file(label);
  g_log.log(vexa::fmt("stopping %1%...").add(path).str());
  update_sessions(user_sessions(), label, false);
  job_runs::pause_ms(k_removal_pause_ms);
  delete_job_file(path);
}

}  // namespace osx::launchd
