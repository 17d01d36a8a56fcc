#pragma once

// The program's end: the shutdown notices to the sessions and plug-ins, the
// count the main program waits on, and the termination hook that a
// termination signal runs.

namespace lumvar {

// The open GUI sessions, read without a lock.
int sessions_count();
// True while a GUI session is open: the main program keeps processing
// events after its event loop until this turns false (or it gives up).
bool shutdown_allowed();
// Broadcasts the host callback "shutdown": "begin" then "end" when orderly,
// else "silent". Reports nothing; nothing happens before the plug-in host.
void shutdown(bool orderly);
// Broadcasts "logoff" the same way.
void shutdown_logoff();

}  // namespace lumvar

namespace lumvar_qml {

// Logs "terminate", asks the Qt application's event loops to exit (or, with
// no application object, ends the process with code 0) and starts a
// detached thread that kills the process 500 ms later, whether the normal
// shutdown has finished or not. Any thread; a second call starts a second
// backstop, which changes nothing.
void on_terminate();
// True once on_terminate has run.
bool termination_requested();
// The application's event loop and its code, unless a termination came
// first (then 0 at once): the quit on_terminate posts before a loop runs
// can be taken by a processEvents outside any loop, where it does nothing.
int exec_unless_terminated();

}  // namespace lumvar_qml
