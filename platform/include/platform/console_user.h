#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The user who sits at the machine: the owner of the active session on the
// first seat, as the login manager records it.
struct console_user {
  uid_t uid = 0;
  std::string name;
  std::string display;      // the session's X display (":0"); empty when it has none
  std::string runtime_dir;  // the user's run-time folder; empty when the manager names none

  bool operator==(const console_user&) const = default;
};

// Reads the login manager's run-time state under root ("/run/systemd" on a
// live system): the active session of seat0, that session's user and
// display, and the user's run-time folder. Nothing when there is no seat0,
// no active session, or when the records are missing or malformed.
std::optional<console_user> read_console_user(const std::string& root = "/run/systemd");

// One graphical login session as the login manager records it.
struct graphical_session {
  std::string id;           // the session's name in the manager's records ("c2", "3")
  pid_t leader = 0;         // the process that owns the login; 0 when the record names none
  uid_t uid = 0;
  std::string name;         // the user's name
  std::string type;         // "x11", "wayland" or "mir"
  std::string session_class;  // "user", "greeter" (a login screen), "lock-screen", ...
  std::string seat;         // "seat0"; empty for a session without a seat
  bool active = false;      // the session in front on its seat
  std::string display;      // the session's X display; empty when it has none
  std::string runtime_dir;  // the user's run-time folder; empty when the manager names none
  bool closing = false;     // the session is ending (its state is "closing")
  std::string home;         // the user record's HOME line, which only test fixtures write

  bool operator==(const graphical_session&) const = default;
};

// Every graphical session (type x11, wayland or mir) recorded under root,
// in the order of their ids. Sessions without a user id or name are left
// out, as are records that are not plain files (the manager keeps its
// session pipes beside them, which a reader must never open and block on):
// missing or malformed records give an empty list, never a hang.
std::vector<graphical_session> read_graphical_sessions(const std::string& root = "/run/systemd");

// The console user: the override when one is in force, else what
// read_console_user finds on the live system.
std::optional<console_user> find_console_user();

// While it lives, find_console_user answers user (or nothing) instead of
// looking at the system; the one in force before comes back when it goes.
class console_user_override {
public:
  explicit console_user_override(std::optional<console_user> user);
  ~console_user_override();
  console_user_override(const console_user_override&) = delete;
  console_user_override& operator=(const console_user_override&) = delete;

private:
  std::optional<console_user> user_;
  const console_user_override* previous_;

  friend std::optional<console_user> find_console_user();
};

}  // namespace platform
