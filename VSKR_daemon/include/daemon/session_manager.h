#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/tasks/fut.h"
#include "daemon/os_sys_v2.h"

namespace daemon_impl {

class agent_table;

// Keeps an agent in the console user's session: a check, on the control
// queue, touches the agents' start file when no agent serves that session.
// Requests while a check is pending merge into it; checks are at least
// 300 ms apart. Log component "agents".
class session_manager {
public:
  // The process-wide manager over the process-wide agent table; its start
  // file is "agentstart" beside the running executable. Made on first use.
  static session_manager& get();
  // A manager of its own, for tests.
  static std::unique_ptr<session_manager> make(std::string start_file, agent_table& table);

  virtual ~session_manager() = default;
  // Asks for a check in delay_ms; any thread.
  virtual void request_check(int64_t delay_ms) = 0;
  virtual const std::string& start_file() const = 0;
  // Completed with true once a check found the console user's agent.
  virtual vexa::fut<bool> agent_present() const = 0;
  // Whether the login session was woken already (once per process); read
  // and set on the control queue.
  virtual bool& logon_woken() = 0;
};

// The process-wide agent proxy: the agents' launch job and the acceptor of
// their connections.
os_sys_v2_agent_proxy& agent_proxy();

}  // namespace daemon_impl
