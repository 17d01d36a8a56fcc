#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "common/session/session.h"

// The program-level rules around the GUI sessions: how many may be open,
// and the restart of a saved session from the command line.

namespace lumvar_qml {

// GUI sessions that end the program when the last session ends: those
// asked to close automatically, and a restored one.
extern std::atomic<int32_t> g_auto_close_sessions;

// Throws vexa::exception with the translated "[]Maximum number of active
// sessions reached." (context "main") when ten or more GUI sessions are
// open, after logging every instance counter. GUI thread, before a new
// session object is made.
void check_session_limit();

// Makes a new GUI session object for the joining side, with an empty grid
// configuration and a new session number, ready for its connect check.
using gui_session_maker = std::function<vexa::object<quor_lumvar::session>()>;
// The GUI's maker; until one is set, a restore fails as invalid.
void set_gui_session_maker(gui_session_maker maker);

// Starts the saved client session of the first "--connect-restore" in args:
// true when it started one, false (nothing changed) without the option.
// Throws vexa::exception: the session limit's, "session in use by another
// process (<holder>)" or "invalid connect resume specified". The
// auto-close count stays counted up when it throws. GUI thread, once.
bool check_connect_restore(const std::vector<std::string>& args);

}  // namespace lumvar_qml
