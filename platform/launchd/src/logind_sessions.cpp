#include "launchd/logind_sessions.h"

#include <set>

#include "platform/console_user.h"

namespace launchd {

std::vector<gui_session> read_gui_sessions(const std::string& logind_folder) {
  std::vector<gui_session> sessions;
  std::set<uid_t> seen;
  for (const platform::graphical_session& recorded : platform::read_graphical_sessions(logind_folder)) {
    const std::string& kind = recorded.session_class;
    const char* session_type = kind == "user" ? "Aqua" : kind == "greeter" ? "LoginWindow" : nullptr;
    // A uid of -1 is no user; set-id calls take it for "leave unchanged".
    if (!session_type || recorded.seat != "seat0" || recorded.closing || recorded.uid == static_cast<uid_t>(-1) ||
        !seen.insert(recorded.uid).second)
      continue;
    sessions.push_back({recorded.id, recorded.uid, recorded.name, session_type, recorded.display,
                        recorded.runtime_dir, recorded.home});
  }
  return sessions;
}

}  // namespace launchd
