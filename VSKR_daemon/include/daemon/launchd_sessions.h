#pragma once

#include <cstdint>
#include <map>
#include <string>

// The login sessions the job manager calls reach, the agents' start file and
// the login window restart. The login manager's records are read under the
// platform root ("<root>/run/systemd"), so tests bring records of their own.
// Lines go to the log component "launchd".

namespace osx::launchd {

// Console logins: the process that owns each graphical login on seat0 (the
// session's leader, 0 when the record names none) and its user's name. Login
// screen and lock screen sessions are nobody's login and are left out. Of
// two sessions with one leader the later (by session id) wins. With the fix
// flag "2021-11-17 LIB-1200 skip obsolete sessions" on, logins whose leader
// is 0 or has ended are left out ("skip obsolete logon: %1%"). Missing or
// malformed records give no logins.
std::map<uint32_t, std::string> console_logins();

// The sessions the job manager calls iterate. From 10.10 on the console
// logins; before, each user's own job manager folder: user id -> path of a
// folder "<root>/tmp/launchd-*" that the user owns (of two, the later in
// name order). Throws vexa::exception when a candidate cannot be examined.
std::map<uint32_t, std::string> user_sessions();

// Writes the current UTC time stamp as the file's whole content, then sets
// mode 0664 and owner 0:0 (neither change is checked). Throws the file
// layer's vexa::exception when the file cannot be written.
void touch_file(const std::string& path);

// When nobody is logged in, restarts the login window (where this system
// has none, logs "no login window restart"); then touches the start file.
// Never fails: a failed touch is logged as "unable to touch: %1%". A restart
// that ended within its 5 seconds is followed by a 300 ms pause on the
// relative clock, logged as "pause 300 ms" when its end is fixed.
void wake_logon(const std::string& start_file);

}  // namespace osx::launchd
