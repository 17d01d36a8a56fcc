#pragma once

#include <cstdint>

#include "common/plugin-host/plugin_session_abi.h"

// The built-in session plug-in "sysinfo": each side sees the other
// computer's summary, asks for its detailed report and its program log, and
// answers the same. What arrives is written below the session's node
// "sysinfo", whose actions the GUI calls.

namespace quor_sysinfo {

// Registers the instance counters and the plug-in with the host; throws
// vexa::exception ("register_sysinfo_plugin") without a host. Answers what
// the plug-in's registration answers (0 registered).
int32_t register_sysinfo_plugin();

// The plug-in's descriptor in the packet form of a JSON tree.
const char* info_packet(int32_t* length);

// The plug-in's object for one session.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

}  // namespace quor_sysinfo
