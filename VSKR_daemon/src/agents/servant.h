#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/refc.h"

// The agent's end of the first generation's link: the servant of the
// moment, which runs what the service asks for and reports it, and the
// agent-wide state around it.
namespace daemon_impl::agents_v1 {

// One run request as the service writes it: session-switch flag, arguments,
// program, run key (the reader takes the run key first).
struct servant_request {
  std::string run_key;
  std::string program;
  std::vector<std::string> arguments;
  // The program is killed when the session stops owning the console.
  bool session_switch = false;
};

// Takes a request apart. Throws the packet codec's vexa::exception on a
// missing or broken field; a forged argument count runs out of packet, it
// never sizes anything.
servant_request pop_servant_request(std::string packet);

// The most programs one agent runs at once: each holds a pool thread for
// its whole life. A request beyond it is answered as a failed run, the
// output "error running: too many programs running" and exit -1.
constexpr int k_max_runs = 64;

// The agent's servants: one connects, serves until its link ends, and 2 s
// (relative clock) after it is released the next one connects, for as long
// as this object lives. The console flag starts as running_as_console_user.
//
// The process-wide one behind start_servant and on_session_switch is never
// destroyed. Tests make their own under a platform root of their own; its
// destructor ends the retries, shuts the open link and waits until its
// servants and their runs are gone.
class servant_agent {
public:
  servant_agent();
  ~servant_agent();
  servant_agent(const servant_agent&) = delete;
  servant_agent& operator=(const servant_agent&) = delete;

  // Connects a servant now (start_servant). Any thread.
  void start();
  // A workspace change of osx::workspace_callback's kinds, handled on the
  // agent executor. Any thread.
  void session_switch(int kind);

  // For tests. How many servants have been released and each followed by
  // a retry, and the relative-clock deadline of the retry now waiting (-1
  // when none waits).
  int retries() const;
  int64_t retry_deadline() const;
  // The pids of the console-bound programs, read on the agent executor
  // after everything posted there before the call.
  std::vector<int> console_bound();

  class state;

private:
  vexa::refc_obj<state> state_;
};

}  // namespace daemon_impl::agents_v1
