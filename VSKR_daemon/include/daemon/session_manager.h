#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/tasks/fut.h"
#include "daemon/agent_link.h"
#include "daemon/os_sys_v2.h"

namespace daemon_impl {

class agent_table;

// Keeps an agent in the console user's session: a check, on the control
// queue, touches the agents' start file when no agent serves that session.
// Requests while a check is pending merge into it; checks are at least
// 300 ms apart, and all times are the relative clock's. A change of the
// login manager's seat records (run/systemd/seats under the platform root,
// which stand for the console device) logs "seat changed: %1%" and asks for
// a check in 200 ms. Log component "agents".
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

// What an agent proxy of its own is made of, for tests; an empty part is
// the process-wide one.
struct agent_proxy_parts {
  // Asked for checks and for the agent's presence; null:
  // session_manager::get().
  session_manager* sessions = nullptr;
  // Makes the acceptor for the agent table's listener; empty:
  // create_proxy_acceptor.
  std::function<vexa::refc_obj<proxy_handler>(proxy_state&)> make_acceptor;
  // The short name the job labels are made of, read at the first
  // init_accept; empty: the installation's.
  std::function<std::string()> short_name;
};
std::unique_ptr<os_sys_v2_agent_proxy> make_agent_proxy(agent_proxy_parts parts);

}  // namespace daemon_impl
