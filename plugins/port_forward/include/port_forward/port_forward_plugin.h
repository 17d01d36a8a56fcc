#pragma once

#include <cstdint>

#include "common/plugin-host/plugin_session_abi.h"

// The built-in session plug-in "port_forward": TCP tunnels through a
// support session. A listener on one side hands each accepted connection
// to the other side, which connects to the rule's target there; the bytes
// travel as the plug-in's packets. Pages start and stop tunnels through
// the handlers below the session's node "port_forward", where the running
// tunnels and their connections are shown.

namespace quor_port_forward {

// Registers the instance counters, the plug-in with its descriptor and the
// root node's handlers "list" and "schema"; throws vexa::exception
// ("register_port_forward_plugin") without a host. Once per process.
void register_port_forward_plugin();

// The plug-in's descriptor in the packet form of a JSON tree.
const char* info_packet(int32_t* length);

// The plug-in's object for one session.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

// Test seam, for tests and benchmarks only: no setting, flag or message
// reaches it. Off, the sockets that start from then on leave out their
// "use_acks", as a side that does not acknowledge: their peers then neither
// wait for acknowledgements nor send any, so that two such sides run their
// tunnels without them. On by default.
void set_announce_acks_for_testing(bool announce);

}  // namespace quor_port_forward
