#include "daemon/executable_control.h"

#include "executable_control_impl.h"

namespace daemon_impl {

// Apart from the control itself, so that whoever links the control alone
// (its tests) does not bring in the whole agent side with it.
os_sys_v2& executable_control() {
  // Never destroyed: starts may still be on the control queue at exit.
  static os_sys_v2* const instance =
      make_executable_control({[]() -> agent_table& { return agent_table::get(); },
                               []() -> session_manager& { return session_manager::get(); },
                               []() -> os_sys_console& { return os_sys_console::get(); }})
          .release();
  return *instance;
}

}  // namespace daemon_impl
