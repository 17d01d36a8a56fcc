#pragma once

#include <string>
#include <vector>

#include "base/core/refc.h"
#include "daemon/agent_link.h"

namespace daemon_impl {

// True, with "version=305441708" and a newline written to standard output,
// when arguments (the process's, without the program) begin with
// "--service-agent" "--proxy-version".
bool answer_proxy_version(const std::vector<std::string>& arguments);

// The agent's end of the second generation's connection, connected at
// once to the agent socket; its handle() serves the service until the
// connection ends. Throws what the connection throws (logged under
// "servant").
vexa::refc_obj<proxy_handler_console> create_servant(const std::string& session_key);

}  // namespace daemon_impl
