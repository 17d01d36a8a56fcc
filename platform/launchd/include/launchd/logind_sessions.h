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
  std::string runtime_dir;   // the user's run-time folder; empty when the record names none
  std::string home;          // the user record's HOME line (test fixtures only); usually empty

  bool operator==(const gui_session&) const = default;
};

// The graphical seat0 sessions under logind_folder ("/run/systemd" on a
// live system) of the user and greeter classes that are not closing, one
// per user id: the one whose id sorts first. Missing, unreadable or
// malformed records are left out; never blocks on a record.
std::vector<gui_session> read_gui_sessions(const std::string& logind_folder);

}  // namespace launchd
