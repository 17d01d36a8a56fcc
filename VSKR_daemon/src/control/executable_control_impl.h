#pragma once

#include <functional>
#include <memory>

#include "daemon/agent_table.h"
#include "daemon/console_monitor.h"
#include "daemon/os_sys_v2.h"
#include "daemon/session_manager.h"

namespace daemon_impl {

// What the executable control reaches beyond itself, asked for at each use
// so that nothing is made before the first start needs it: the product's
// process-wide table, manager and monitor, or a test's own.
struct executable_control_links {
  std::function<agent_table&()> table;
  std::function<session_manager&()> sessions;
  std::function<os_sys_console&()> console;
};

// An executable control of its own over links. Its first run sets its
// first-start time and its starts are counted from 0, as the process-wide
// one's are for the process. The linked objects must outlive every start's
// last step on the control queue.
std::unique_ptr<os_sys_v2> make_executable_control(executable_control_links links);

}  // namespace daemon_impl
