#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/tasks/fut.h"
#include "daemon/commands.h"

namespace daemon_impl {

// The daemon's control of the programs it runs.
class os_sys {
public:
  virtual ~os_sys() = default;
  // Runs executable with arguments for the instance, where parameters say
  // ("session"); the future gets the exit code.
  virtual vexa::fut<int> start(const std::string& instance_id, const std::map<std::string, std::string>& parameters,
                               const std::string& executable, const std::vector<std::string>& arguments);
  // Follows the caller's own process; the future gets its exit code.
  virtual vexa::fut<int> running(const daemon_client::ifc_caller_info& caller,
                                 const std::map<std::string, std::string>& parameters);

  // The process-wide process control. Until the agents bring theirs, every
  // future of the built-in one fails with "no process control".
  static os_sys& get();
  // Puts control in the place of the process-wide one (null: the built-in
  // one again); returns the one replaced.
  static os_sys* replace(os_sys* control);
};

// The folder of the agent files (installation::sessions_folder).
std::string sessions_folder();
// The agent file of an instance in the sessions folder.
std::string agent_file(const std::string& instance_id);

}  // namespace daemon_impl
