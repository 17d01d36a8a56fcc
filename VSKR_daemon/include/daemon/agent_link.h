#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "daemon/os_sys_v2.h"

// The objects both ends of the second generation's agent connection are
// built on: something that starts programs, the service's view of one
// connected agent, one end's connection loop, and the listener the agent
// table tells about agents.
namespace daemon_impl {

// Starts programs for a receiver.
class proxy_proc_start : public vexa::refc_obj_class {
public:
  // Starts binary with args; the receiver gets the run's events. Empty when
  // nothing was started (the receiver has had its error by then).
  virtual vexa::refc_obj<os_proc_ctrl> run_control(const vexa::refc_obj<os_proc_cb>& receiver,
                                                   const std::map<std::string, std::string>& options,
                                                   const std::string& binary, const std::vector<std::string>& args) = 0;
};

// The service's end of one agent connection, named by its peer's session
// key (the decimal uid).
class proxy_service : public proxy_proc_start {
public:
  explicit proxy_service(std::string session_key) : session_key_(std::move(session_key)) {}

  // Writes packet as one frame; false once the connection is closed or a
  // write fails. Any thread.
  virtual bool send(const std::string& packet) = 0;

  const std::string& session_key() const { return session_key_; }

  // Guards the connection's socket, its pending runs and alive.
  vexa::rec_mutex& lock() const { return lock_; }
  // False from the end of the connection's handler on. Read under lock().
  bool alive() const { return alive_; }

  // The agent's last "console" report and the monotonic milliseconds of
  // its last registration or true report; kept by the agent table, under
  // the table's lock.
  bool console = false;
  int64_t last_change = 0;

protected:
  void set_alive(bool alive) { alive_ = alive; }

private:
  const std::string session_key_;
  mutable vexa::rec_mutex lock_;
  bool alive_ = true;
};

// One end's connection loop.
class proxy_handler : public vexa::refc_obj_class {
public:
  // Runs the loop until the connection or the listener ends.
  virtual void handle() = 0;
  // Ends the loop from another thread and waits for it a bounded time.
  virtual void stop() = 0;
};

// The agent's loop, which also reports its session's console.
class proxy_handler_console : public proxy_handler {
public:
  // Waits a bounded time until the loop has said hello.
  virtual void wait_started() = 0;
  // Tells the service whether this session owns the console.
  virtual void console(bool) {}
};

// Told by the agent table about agents arriving and leaving, and asked
// which session owns the console when the agents' reports do not say.
class proxy_state {
public:
  virtual ~proxy_state() = default;
  virtual void agent_changed(const std::string& session_key, bool present) = 0;
  virtual std::string console_session() = 0;
};

}  // namespace daemon_impl
