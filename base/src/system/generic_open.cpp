#include <unistd.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "base/text/url.h"
#include "platform/console_user.h"

extern char** environ;

namespace vexa {

namespace {

const errlog log_open_ex("generic_open_ex");

// The opener would read a leading "-" as one of its options.
void refuse_option_like(const std::string& target, const char* function) {
  if (!target.empty() && target[0] == '-') throw exception::function(function);
}

// The path of tool as "which" finds it on PATH; empty when it is not found.
std::string find_tool(const std::string& tool) {
  const std::string path = xstd::trim(" \t\r\n", process::system_immediate("which", {tool}, nullptr, 5));
  return !path.empty() && file_exists(path) ? path : std::string();
}

// Runs the tool found on PATH, detached, with arguments; false when there is
// no such tool.
bool open_through(const std::string& tool, const std::vector<std::string>& arguments) {
  const std::string path = find_tool(tool);
  if (path.empty()) return false;
  log_open_ex.log_fmt_s("using: %1%", path);
  process::system(path, arguments, -1);
  return true;
}

// sudo, as root, switching to the console user with that user's display and
// run-time folder, which the opened application needs to reach the session.
bool open_as_console_user(const std::string& target) {
  const std::optional<platform::console_user> user = platform::find_console_user();
  if (!user || user->uid == 0) {
    log_open_ex.log_fmt("missing console user");
    return false;
  }
  std::string uid = "#";
  uid += std::to_string(user->uid);
  std::vector<std::string> arguments{"-u", uid, "-H", "--", "env"};
  if (!user->display.empty()) arguments.push_back("DISPLAY=" + user->display);
  if (!user->runtime_dir.empty()) arguments.push_back("XDG_RUNTIME_DIR=" + user->runtime_dir);
  arguments.insert(arguments.end(), {"xdg-open", target});
  return open_through("sudo", arguments);
}

}  // namespace

void generic_open(const std::string& target) {
  refuse_option_like(target, "generic_open");
  process::system("/usr/bin/env", {"xdg-open", target}, -1);
}

void generic_open_ex(const std::string& target) { generic_open_ex(target, ::getuid() == 0); }

void generic_open_ex(const std::string& target, bool running_as_root) {
  refuse_option_like(target, "generic_open_ex");
  if (running_as_root && open_as_console_user(target)) return;
  if (!open_through("env", {"xdg-open", target})) {
    log_open_ex.log_fmt("env binary not found");
    throw exception::function("generic_open_ex");
  }
}

void send_email(const std::string& to, const std::string& subject, const std::string& body,
                const std::string& /*unused*/, bool as_console_user) {
  const std::string link = mailto{to, subject, body}.as_string();
  if (as_console_user)
    generic_open_ex(link);
  else
    generic_open(link);
}

std::map<std::string, std::string> get_environment() {
  std::map<std::string, std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
      entries[text] = "";
    else
      entries[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return entries;
}

}  // namespace vexa
