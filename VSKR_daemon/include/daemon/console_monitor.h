#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/tasks/fut.h"
#include "daemon/os_sys_v2.h"

namespace daemon_impl {

// Which session owns the console, and the programs that must end when
// their session loses it: those started with a non-empty "session_switch".
// Log component "monitor".
class os_sys_console {
public:
  virtual ~os_sys_console() = default;
  // The owner's session key into owner (empty before the first change) and
  // the future that the next change completes with the new key.
  virtual vexa::fut<std::string> current(std::string& owner) = 0;
  virtual bool is_current(const std::string& session_key) = 0;
  // Records a new owner and stops every watched program of the other
  // sessions; the owner's key again, or an empty key, does nothing.
  virtual void switch_to(const std::string& session_key) = 0;
  // With a non-empty "session_switch" in parameters, replaces receiver by
  // one that forwards every event and watches control's program from its
  // "started" until its end; otherwise leaves receiver alone.
  virtual void monitor(const std::map<std::string, std::string>& parameters,
                       const vexa::refc_obj<os_proc_ctrl>& control, vexa::refc_obj<os_proc_cb>& receiver) = 0;

  // The process-wide monitor, made on first use.
  static os_sys_console& get();
  // A monitor of its own, for tests.
  static std::unique_ptr<os_sys_console> make();
};

}  // namespace daemon_impl
