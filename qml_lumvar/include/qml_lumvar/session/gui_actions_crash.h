#pragma once

#include <string>

#include "base/tasks/executor.h"

namespace lumvar_qml {

// Ends the process on purpose, so that the crash handler and the error
// reports can be tried out. "freeze" blocks the GUI thread (gui) for 120 s,
// for the watchdog to find; every other mode starts a detached thread that
// ends the process by a fault of its own: "null" an illegal instruction,
// "sig" a raised SIGILL, "exc" an exception that nothing catches (abort),
// "random" a bad memory access, and anything else ("stack", "div", unknown
// texts) the library's fatal stop. Returns at once. Depends on the base
// runtime only, so that it also runs in a program built without the
// sanitizers, which take these signals for themselves.
void crash(const std::string& mode, const vexa::executor& gui);

}  // namespace lumvar_qml
