// Arms the crash handling and runs the "crash" action's fault of the mode
// its argument names: gui_actions_crash_child <mode>. Built without the
// sanitizers, which take the fault signals for themselves. Ends with 3 when
// the fault did not end it within a minute.
#include <unistd.h>

#include "base/crash/crash.h"
#include "base/threads/thread.h"
#include "qml_lumvar/session/gui_actions_crash.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vexa::init_thread();
  vexa::enable_debug_dump();
  vexa::set_debug_dump_agent("gui_actions_crash_child");
  // Only "freeze" posts to the GUI thread, which this program has not.
  lumvar_qml::crash(argv[1], vexa::executor{});
  for (int i = 0; i < 60; ++i) ::sleep(1);
  return 3;
}
