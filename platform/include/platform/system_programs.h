#pragma once

#include <string>
#include <vector>

namespace platform {

// The command (program, then its leading arguments) that stands on this
// system for a system program the daemon knows by its macOS name:
//   "/bin/launchctl"    the job manager's launchctl stand-in
//   "id"                /usr/bin/id
//   "/usr/bin/sudo"     /usr/bin/sudo
//   "/bin/rm"           /bin/rm
//   "/usr/bin/killall"  none: there is no login window to restart here
//   "lock-session"      loginctl lock-session (locks a login session)
//   "screensaver-lock"  xdg-screensaver lock (locks the display's screen)
// An empty command means there is no such program here: callers log that
// and skip the step. An override in force decides first; names outside the
// table and without an override have no command either.
std::vector<std::string> system_program(const std::string& name);

// While it lives, system_program(name) answers command instead. Overrides
// nest: the newest living one for a name decides, so the one before comes
// back when it goes. Reads may come from any thread while overrides come
// and go.
// The library never reads the environment: a test program that wants its
// overrides from there sets them itself.
class system_program_override {
public:
  system_program_override(std::string name, std::vector<std::string> command);
  ~system_program_override();
  system_program_override(const system_program_override&) = delete;
  system_program_override& operator=(const system_program_override&) = delete;
};

}  // namespace platform
