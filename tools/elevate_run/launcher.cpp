#include "launcher.h"

#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace elevate_run {

namespace {

// pkexec's exit status when the authorization was refused or failed (a
// dismissed dialog, its 126, counts as a run: no log, no alert).
constexpr int k_pkexec_not_authorized = 127;

// Only digits, and no more than a user id holds: read as atoi reads it,
// "abc", "" or "-1" would become a user id (0, the administrator, for text).
// The highest value stands for "no user" and is no user id either.
std::optional<uid_t> parse_user_id(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// The error number of the first step that fails, 0 when all succeed. The
// supplementary groups and the group go first: after setuid the process may
// no longer drop them, and root's groups would stay with the program. A
// user without a password entry gets the group of its own number.
int switch_to(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  const gid_t group = entry ? entry->pw_gid : static_cast<gid_t>(user);
  if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) return errno;
  return 0;
}

int run_as_user(const std::string& user_text, const std::vector<std::string>& command, int output_fd) {
  const std::optional<uid_t> user = parse_user_id(user_text);
  if (const int failed = user ? switch_to(*user) : EINVAL; failed != 0) {
    ::dprintf(output_fd, "setuid failed: %d.\n", failed);
    return -3;
  }
  if (command.empty()) return -2;
  std::vector<char*> argv;
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return -2;
}

}  // namespace

void log_to_syslog(int priority, const std::string& line) {
  static const bool opened = (::openlog("elevate_run", LOG_PERROR, LOG_USER), true);
  (void)opened;
  ::syslog(priority, "%s", line.c_str());
}

bool makesudo(const launcher& with, const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& icon, const std::optional<std::string>& prompt) {
  // pkexec's dialog shows its policy's own message and icon, so what the
  // caller asked the dialog to show is kept in the log.
  if (prompt) with.log(LOG_NOTICE, "authorization prompt, not shown by pkexec: " + *prompt + "\n\n");
  if (icon) with.log(LOG_NOTICE, "authorization icon, not shown by pkexec: " + *icon);
  const platform::elevated_result result = platform::elevated_run(with.runner, with.is_root).run(program, arguments);
  if (!result.started) {
    with.log(LOG_ERR, result.error);
    with.log(LOG_ERR, "Auth failed");
    return false;
  }
  // Through pkexec this status is its own (a program that exits with it
  // reads the same); run directly, every status is the program's and is not
  // passed on.
  if (!with.is_root && result.exit_status == k_pkexec_not_authorized) {
    with.log(LOG_ERR, "Auth failed");
    return false;
  }
  return true;
}

int run_launcher(const std::vector<std::string>& arguments, const launcher& with) {
  std::optional<std::string> icon, prompt, alert_message, alert_header;
  const std::pair<std::string_view, std::optional<std::string>*> options[] = {
      {"--i=", &icon}, {"--p=", &prompt}, {"--at=", &alert_message}, {"--ac=", &alert_header}};
  constexpr std::string_view switch_user = "--s=";
  for (auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
    const auto rest = [&] { return std::vector<std::string>(argument + 1, arguments.end()); };
    if (argument->starts_with(switch_user))
      return run_as_user(argument->substr(switch_user.size()), rest(), with.output_fd);
    const auto option = std::find_if(std::begin(options), std::end(options),
                                     [&](const auto& known) { return argument->starts_with(known.first); });
    if (option != std::end(options)) {
      *option->second = argument->substr(option->first.size());
      continue;
    }
    if (!makesudo(with, *argument, rest(), icon, prompt) && alert_message)
      with.presenter.alert(alert_header.value_or(k_default_alert_header), *alert_message);
    return 0;
  }
  return 0;
}

}  // namespace elevate_run
