#pragma once

namespace daemon_impl {

// Asks the installed daemon executable ("--service-agent --proxy-version")
// which protocol version it speaks, reading its answer for at most 5 s.
// True when it answers another version than this process's (logged under
// "check"); false for every other outcome, a failure to run included.
// Never throws.
bool installed_agent_differs();

// Run by both ends before a connection is served: when the installed daemon
// speaks another version, the log is written out and this process ends with
// SIGKILL, so that nothing keeps serving with the old protocol.
void check_proxy_version();

}  // namespace daemon_impl
