#include "daemon/launchd_sessions.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "daemon/installation.h"
#include "daemon/osx_session.h"
#include "flags/item.h"
#include "../osx/login_records.h"
#include "job_runs.h"
#include "platform/console_user.h"
#include "platform/system_programs.h"

namespace osx::launchd {

namespace {

const flag::item g_skip_obsolete("2021-11-17 LIB-1200 skip obsolete sessions", false);

using job_runs::g_log;

constexpr int64_t k_restart_limit_seconds = 5;
constexpr int64_t k_restart_pause_ms = 300;

// A login whose leader is gone no longer has anybody in it; a probe that is
// refused for another reason (another user's process) means it lives.
bool obsolete(uint32_t leader) {
  if (leader == 0) return true;
  return ::kill(static_cast<pid_t>(leader), 0) == -1 && errno == ESRCH;
}

bool nobody_logs_in_there(const platform::graphical_session& session) {
  return session.session_class == "greeter" || session.session_class == "lock-screen";
}

}  // namespace

std::map<uint32_t, std::string> console_logins() {
  const bool skip_obsolete = g_skip_obsolete.enabled();
  std::map<uint32_t, std::string> logins;
  for (const platform::graphical_session& session : platform::read_graphical_sessions(login_records::root())) {
    if (session.seat != "seat0" || nobody_logs_in_there(session)) continue;
    const auto leader = static_cast<uint32_t>(session.leader);
    if (skip_obsolete && obsolete(leader)) {
      g_log.log_fmt_i("skip obsolete logon: %1%", static_cast<int>(leader));
      continue;
    }
    logins[leader] = session.name;
  }
  return logins;
}

std::map<uint32_t, std::string> user_sessions() {
  if (osx::os_version_at_least(10, 10)) return console_logins();
  std::vector<std::string> candidates;
  vexa::find_files(candidates, daemon_service::platform_root() + "/tmp/launchd-*");
  std::map<uint32_t, std::string> sessions;
  for (const std::string& path : candidates) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw vexa::exception::system_error_context("user_sessions", "stat", path);
    if (S_ISDIR(status.st_mode)) sessions[status.st_uid] = path;
  }
  return sessions;
}

void touch_file(const std::string& path) {
  vexa::put_file(path, vexa::current_timestamp());
  // The agents' job watches the file as root's; the changes are best effort.
  ::chmod(path.c_str(), 0664);
  [[maybe_unused]] const int ignored = ::chown(path.c_str(), 0, 0);
}

void wake_logon(const std::string& start_file) {
  if (console_logins().empty()) {
    g_log.log_fmt("no sessions alive - restarting loginwindow");
    std::vector<std::string> command = platform::system_program("/usr/bin/killall");
    if (command.empty()) {
      g_log.log_fmt("no login window restart");
    } else {
      command.emplace_back("loginwindow");
      bool ended = false;
      try {
        job_runs::run_waited(command, k_restart_limit_seconds);
        ended = true;
      } catch (const vexa::exception&) {
        // Not started, or killed at its limit: the touch still follows.
      }
      if (ended) job_runs::pause_ms(k_restart_pause_ms);
    }
  }
  try {
    touch_file(start_file);
  } catch (const vexa::exception&) {
    g_log.log_fmt_s("unable to touch: %1%", start_file);
  }
}

}  // namespace osx::launchd
