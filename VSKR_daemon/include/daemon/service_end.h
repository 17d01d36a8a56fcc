#pragma once

#include "base/core/refc.h"
#include "daemon/agent_link.h"

namespace daemon_impl {

// The service's listener on the agent socket: handle() accepts agents until
// stop(), checking each peer and serving each connection on a pool thread
// as a proxy_service in the process-wide agent table, which gets listener.
// Throws ipc_socks's errors when the socket cannot be opened.
vexa::refc_obj<proxy_handler> create_proxy_acceptor(proxy_state& listener);

// Sends the stop-agent message on connection; the result is not used.
void send_stop_agent(const vexa::refc_obj<proxy_service>& connection);

}  // namespace daemon_impl
