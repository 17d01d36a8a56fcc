#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/system/platform.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/installation.h"
#include "daemon/osx_session.h"
#include "login_records.h"

namespace osx {
namespace login_records {

std::string root() { return daemon_service::platform_root() + "/run/systemd"; }

std::optional<platform::console_user> console_user() {
  if (daemon_service::platform_root().empty()) return platform::find_console_user();
  return platform::read_console_user(root());
}

}  // namespace login_records

namespace {

// The seat records failed this often before the console owner is given
// up, 100 ms apart: about ten seconds.
constexpr int k_console_tries = 101;
constexpr int64_t k_console_retry_ms = 100;

// The graphical-access bit of a security session's attributes.
constexpr unsigned k_graphic_access = 0x10;

// The parent of pid from /proc, or 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in parentheses may hold blanks and parentheses itself.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return fields ? parent : 0;
}

bool in_graphical_session() {
  const auto sessions = platform::read_graphical_sessions(login_records::root());
  for (pid_t pid = ::getpid(); pid > 0; pid = parent_of(pid)) {
    for (const auto& session : sessions) {
      if (session.leader == pid) return true;
    }
    if (pid == 1) break;
  }
  return false;
}

unsigned session_bits() { return in_graphical_session() ? k_graphic_access : 0; }

}  // namespace

bool os_version_at_least(int major, int minor) {
  // A test's own release, when its platform root gives one.
  const std::string root = daemon_service::platform_root();
  const bool own_release = !root.empty() && ::access((root + "/etc/os-release").c_str(), F_OK) == 0;
  int have_major = 0;
  int have_minor = 0;
  vexa::os_version_osx(have_major, have_minor, own_release ? root : std::string());
  return have_major > major || (have_major == major && have_minor >= minor);
}

unsigned get_console() {
  static const vexa::errlog log("get_console");
  if (::geteuid() != 0) {
    log.log_fmt("need to be admin");
    throw vexa::exception::function("get_console");
  }
  // The login manager's seat records stand for the console device: while
  // they cannot be read at all, nobody can say who owns the console yet.
  const std::string seats = login_records::root() + "/seats";
  for (int tries = 1;; ++tries) {
    struct stat status {};
    if (::stat(seats.c_str(), &status) == 0) break;
    if (tries == k_console_tries) throw vexa::exception::function("get_console");
    vexa::ptimer(vexa::relative_time() + k_console_retry_ms).sync();
  }
  const auto user = login_records::console_user();
  const unsigned uid = user ? static_cast<unsigned>(user->uid) : 0;
  log.log_fmt_s("console is %1%", std::to_string(uid));
  return uid;
}

bool is_local_system() {
  static const vexa::errlog log("is_local_system");
  const uid_t real = ::getuid();
  const uid_t effective = ::geteuid();
  log.log(vexa::fmt("user %1%/%2%").add(std::to_string(real)).add(std::to_string(effective)).str());
  return real == 0 || effective == 0;
}

bool attached_to_console() {
  static const vexa::errlog log("attached_to_console");
  const unsigned bits = session_bits();
  const bool attached = (bits & k_graphic_access) != 0;
  log.log(vexa::fmt("session %1% - %2% %3%")
              .add(std::to_string(::getsid(0)))
              .add(std::to_string(bits))
              .add(attached ? "true" : "false")
              .str());
  return attached;
}

bool running_as_console_user() {
  static const vexa::errlog log("running_as_console_user");
  const auto user = login_records::console_user();
  if (!user) {
    log.log_fmt("Unable to get session dictionary.");
    return false;
  }
  return user->uid == ::getuid();
}

}  // namespace osx

namespace daemon_service {

std::map<std::string, std::string> instance_flags() {
  return {{"session", std::to_string(::getsid(0))},
          {"gui", std::to_string(osx::session_bits())},
          {"system", osx::is_local_system() ? "true" : "false"}};
}

}  // namespace daemon_service
