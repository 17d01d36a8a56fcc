#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace daemon_service {

// The daemon process once its runtime has started: logs the start and runs
// the mode its first argument names ("--service", "--service-agent", else
// the command-line tool with all arguments). Every mode but the service
// logs to the user's own file in the private runtime folder. Returns the
// mode's exit code.
int run_daemon();

// The root service. Returns 0 when its executor ends; failures to open
// what it serves on raise vexa::exception.
int64_t service_main();

// The per-session agent; returns its exit code.
int agent_main();

// The name of the agents' socket: the service's name and "_hlp".
std::string agent_socket_name();

// The command-line tool over all of the process's arguments; returns its
// exit code (202 after a library exception, 205 after any other).
int tool_main(const std::vector<std::string>& arguments);

}  // namespace daemon_service
