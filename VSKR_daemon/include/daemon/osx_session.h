#pragma once

#include <map>
#include <string>

#include "base/tasks/executor.h"

// The session helpers that the daemon, its agents and the desktop plug-in
// share: the system release that selects the job manager's forms, who sits
// at the console, whether this process runs as root or in the console's
// session, locking the screen and the agent's workspace changes.
//
// The login manager's records are read under the platform root
// (daemon_service::platform_root() + "/run/systemd"); without a platform
// root the console user is platform::find_console_user()'s.

namespace osx {

// True when the system release is major.minor or later. The release is
// vexa::os_version_osx's (Debian 12 gives 12.0); a platform root that holds
// etc/os-release gives that file's VERSION_ID instead, so that tests reach
// the older releases' forms.
bool os_version_at_least(int major, int minor);

// The user id of the console user, the owner of seat0's active session; 0
// when seat0 has no active session. Not root: logs "need to be admin" and
// throws vexa::exception ("get_console") without reading anything. While
// the login manager's seat records cannot be read at all it tries again
// every 100 ms (waits on the relative clock), and throws after its 101st
// failed try. Log component "get_console".
unsigned get_console();

// True when the real or the effective user id is 0. Log component
// "is_local_system".
bool is_local_system();

// True when this process runs in a graphical login session: one whose
// leader is this process or one of its ancestors. Log component
// "attached_to_console".
bool attached_to_console();

// True when this process's user is the console user; logs "Unable to get
// session dictionary." and gives false when there is none. Log component
// "running_as_console_user".
bool running_as_console_user();

// Locks the console user's screen. Log component "lock".
class screen_locker {
public:
  // With the fix flag "simple lock function" on, opens the login library
  // (its macOS path under the platform root) and looks up its lock
  // function; failures are logged and leave the lock command in use.
  screen_locker();
  ~screen_locker();
  screen_locker(const screen_locker&) = delete;
  screen_locker& operator=(const screen_locker&) = delete;

  // True when the screen was locked: through the library's function when
  // there is one, else by the command that locks the console user's login
  // session (system program "lock-session" with the session's id) or, with
  // no such session, the display's screen saver ("screensaver-lock"),
  // waiting at most 10 s on the relative clock. A failure is logged, then
  // thrown as vexa::exception ("lock") with fail_hard, else false.
  bool lock(bool fail_hard);

private:
  void* library_ = nullptr;
  void (*lock_function_)() = nullptr;
};

// The agent's workspace changes: 1 when seat0's active session turns to
// one of this user's, 0 when it turns away from it, 2 when the power-off
// file (run/quoronline/power-off under the platform root) appears.
using workspace_callback = void (*)(int kind);

// Delivers the changes to callback on executor from now on, in place of
// the callback registered before; registering the callback already
// registered changes nothing. Watches on a thread of its own (folders
// that are missing are retried). Throws what the folder watcher throws
// when it cannot be made. An executor that runs the callback at once runs
// it on the watcher's thread, where unwatch_workspace must not be called.
void watch_workspace(workspace_callback callback, const vexa::executor& executor);
// Ends the watch; a later watch_workspace registers again, also with the
// same callback. Changes already handed to the executor still arrive.
void unwatch_workspace();

}  // namespace osx

namespace daemon_service {

// How the caller runs, for the tool's "--instance-flags": "session" is the
// process's session id (getsid), "gui" the session's attribute bits (16
// when attached_to_console, else 0), "system" "true" or "false" as
// is_local_system.
std::map<std::string, std::string> instance_flags();

}  // namespace daemon_service
