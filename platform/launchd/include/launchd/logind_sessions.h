#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace launchd {

// A graphical session of seat0 as the login manager records it, which
// gets a per-session job domain of its own.
struct gui_session {
  std::string id;
  uid_t uid = 0;
  std::string user;
  std::string session_type;  // "Aqua" for a user's session, "LoginWindow" for the greeter's
  std::string display;       // empty when the record names none

  bool operator==(const gui_session&) const = default;
};

// The graphical (x11, wayland or mir) seat0 sessions under logind_folder
// ("/run/systemd" on a live system) of the user and greeter classes that
// are not closing, one per user id: the one whose id sorts first. Missing,
// unreadable or malformed records are left out; never blocks on a record.
std::vector<gui_session> read_gui_sessions(const std::string& logind_folder);

// What the login manager's record of a user gives a job: its run-time
// folder and, in test fixtures only, a HOME line for users the password
// database lacks. Empty fields when the record or the line is missing.
struct user_record {
  std::string runtime_dir;
  std::string home;
};
user_record read_user_record(const std::string& logind_folder, uid_t uid);

}  // namespace launchd
