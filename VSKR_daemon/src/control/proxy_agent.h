#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "daemon/agent_link.h"
#include "daemon/os_sys_v2.h"

// The agent's side of the second generation's connection: what turns the
// service's requests into program runs and the runs' events into reports.
namespace daemon_impl {

// A run's receiver that reports over the connection.
class proxy_proc_cb : public os_proc_cb {
public:
  // Hands one whole report packet on; failures are swallowed.
  virtual void send(const std::string& packet) = 0;
};

// The agent's end of one connection: its table of running programs, run
// id to stop handle, from a run request to the run's last report.
class proxy_agent : public proxy_proc_start {
public:
  // At most this many programs run at once for one service, so that a
  // service gone wrong cannot fill the session with processes; the next
  // run gets error "too many programs running".
  static constexpr size_t k_max_runs = 64;

  // Sends one whole packet (a "cb" report) to the service; a report that
  // cannot go is dropped. Any thread.
  virtual void send(const std::string& packet) = 0;

  // Handles one packet of the service; the connection's loop calls it for
  // one packet at a time, on its own thread. Throws vexa::exception to end
  // the connection: "stopping agent" after "stop_agent" (every program
  // stopped by then), or the codec's error for a broken packet, except in
  // a command for a running id, which drops only that id.
  void received(std::string packet);

  // Removes run_id from the table without stopping it. Any thread.
  void forget(const std::string& run_id);
  // Empties the table without stopping anything: the programs go on, their
  // reports have nowhere to go.
  void forget_all();
  // The ids in the table.
  size_t running() const;

  vexa::rec_mutex& lock() const { return lock_; }

private:
  mutable vexa::rec_mutex lock_;
  std::map<std::string, vexa::refc_obj<os_proc_ctrl>> runs_;
};

}  // namespace daemon_impl
