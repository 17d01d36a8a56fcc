#pragma once

#include "daemon/os_sys.h"

// The first generation of process control: the service accepts the agents
// itself and keeps their registry; each agent runs a servant.
namespace daemon_impl::agents_v1 {

// The service's listener on the agent socket, from its construction to its
// destruction (which removes the socket file). Throws vexa::exception's
// system errors ("acceptor", "pipe") or ("acceptor", "socket").
class acceptor_handle {
public:
  acceptor_handle();
  ~acceptor_handle();
  acceptor_handle(const acceptor_handle&) = delete;
  acceptor_handle& operator=(const acceptor_handle&) = delete;

private:
  class impl;
  impl* impl_;
};

// Makes the agent registry (the console watch and the start file, where
// launchd can start agents by a watched file). Service executor only.
void start_registry();

// The first generation's process control; service executor only.
os_sys& control();

// Agent side: connects a servant to the service, a new one 2 s after each
// connection ends, for the agent's life.
void start_servant();
// Agent side: a workspace change (osx::workspace_callback's kinds).
void on_session_switch(int kind);

}  // namespace daemon_impl::agents_v1
