#pragma once

#include "daemon/os_sys_v2.h"

namespace daemon_impl {

// The second generation's process control: programs run in login sessions
// through the agents, followed by their reports and the exit watch; every
// step on the control queue. Log components "run2" and "running2".
os_sys_v2& executable_control();

}  // namespace daemon_impl
