#pragma once

#include <string>

#include "base/core/refc.h"
#include "daemon/agent_link.h"

namespace daemon_impl {

class agent_table;

// The service's end of one accepted agent connection: the acceptor makes
// one per checked peer and serves it on a pool thread; the fuzz target
// serves one on its own thread.

// A connection of session_key over the connected socket fd, which it takes
// over, that registers in table once its hello is accepted.
vexa::refc_obj<proxy_service> make_agent_connection(const std::string& session_key, int fd, agent_table& table);

// Runs the handler of a connection made by make_agent_connection on the
// calling thread until the connection ends; every pending run has had
// "agent gone" by then. Throws vexa::exception ("serve") for any other
// proxy_service.
void serve_agent_connection(proxy_service& connection);

}  // namespace daemon_impl
