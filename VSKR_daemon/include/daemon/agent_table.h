#pragma once

#include <memory>
#include <string>

#include "base/core/refc.h"
#include "daemon/agent_link.h"

namespace daemon_impl {

class os_sys_console;

// The connected agents, at most one per session key, and the choice of the
// one that serves the console's session. Two variants, chosen by the fix
// flag "2021-07-23 LIB-1193 decide on console session on unix": the plain
// one takes the first session in key order that reported the console; the
// deciding one decides from every agent's reports after a quiet period.
// A true console report from a session whose uid does not own the seat is
// refused ("console claim refused: %1%") and changes nothing.
class agent_table {
public:
  virtual ~agent_table() = default;

  // The listener to tell about agents; not owned. Null: none.
  virtual void set_listener(proxy_state* listener) = 0;
  // Makes connection its session's agent; returns the agent it replaces
  // (the caller sends that one stop_agent), or empty.
  virtual vexa::refc_obj<proxy_service> register_proxy(const vexa::refc_obj<proxy_service>& connection) = 0;
  // A connection ended; a newer agent of its session stays.
  virtual void unregister_proxy(const vexa::refc_obj<proxy_service>& connection) = 0;
  // The agent's "console" report.
  virtual void set_console(const vexa::refc_obj<proxy_service>& connection, bool owns_console) = 0;
  // The agent of a session key; "" or "console": of the console's session.
  // Empty when there is none. Any thread.
  virtual vexa::refc_obj<proxy_service> find_proxy(const std::string& name) = 0;

  // The process-wide table, its variant read from the flag on first use.
  static agent_table& get();
  // A table of its own over monitor, for tests.
  static std::unique_ptr<agent_table> make(bool deciding, os_sys_console& monitor);
};

}  // namespace daemon_impl
