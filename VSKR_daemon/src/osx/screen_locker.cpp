#include <dlfcn.h>

#include <cerrno>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "daemon/installation.h"
#include "daemon/osx_session.h"
#include "flags/item.h"
#include "login_records.h"
#include "platform/console_user.h"
#include "platform/system_programs.h"

namespace osx {
namespace {

const flag::item g_simple_lock("2020-02-10 LIB-1083 osx use simple lock function", false);

const vexa::errlog g_log("lock");

constexpr char k_login_library[] = "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
constexpr char k_lock_symbol[] = "SACLockScreenImmediate";
constexpr int64_t k_lock_limit_seconds = 10;

// Locks the session in front on seat0 when there is one; a display
// without a login session has only its screen saver.
std::vector<std::string> lock_command() {
  for (const auto& session : platform::read_graphical_sessions(login_records::root())) {
    if (session.seat != "seat0" || !session.active) continue;
    std::vector<std::string> command = platform::system_program("lock-session");
    if (!command.empty()) command.push_back(session.id);
    return command;
  }
  return platform::system_program("screensaver-lock");
}

bool run_lock_command() {
  try {
    const std::vector<std::string> command = lock_command();
    if (command.empty()) {
      g_log.log_fmt("error: could not lock computer");
      return false;
    }
    const int status = vexa::process::system(command.front(), {command.begin() + 1, command.end()},
                                             k_lock_limit_seconds);
    if (status == 0) return true;
    g_log.log_fmt_s("invalid return code: %1%", std::to_string(status));
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("error: %1%", e.description());
  } catch (...) {
    g_log.log_fmt("error: could not lock computer");
  }
  return false;
}

}  // namespace

screen_locker::screen_locker() {
  if (!g_simple_lock.enabled()) return;
  const std::string path = daemon_service::platform_root() + k_login_library;
  library_ = ::dlopen(path.c_str(), RTLD_LAZY);
  if (!library_) {
    g_log.log_fmt_s("failed to load lib: %1%", std::to_string(errno));
    return;
  }
  lock_function_ = reinterpret_cast<void (*)()>(::dlsym(library_, k_lock_symbol));
  if (!lock_function_) g_log.log_fmt_s("failed to load symbol: %1%", std::to_string(errno));
}

screen_locker::~screen_locker() {
  if (library_) ::dlclose(library_);
}

bool screen_locker::lock(bool fail_hard) {
  if (lock_function_) {
    lock_function_();
    return true;
  }
  if (run_lock_command()) return true;
  if (fail_hard) throw vexa::exception::function("lock");
  return false;
}

}  // namespace osx
