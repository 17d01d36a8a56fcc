#pragma once

#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_side.h"

// What the desktop plug-in registers with its host. The bundle's entry runs
// the steps of plugin::load_plugin with the desktop's own work before the
// counters (the GUI's "monitors" handler, the engine's log) and after the
// registration (the root's settings and the schema fix-ups).

namespace desktop {

// One desktop_session for a session.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

// The GUI action object on the host's "desktop" node, then the engine's
// log. Once per process.
void register_before_counters();
// The host root's settings, then the two fix-ups of the published schema.
void register_after_registration();

// Name, factory, schema, counters and the two hooks above.
const plugin::plugin_registration& registration();

}  // namespace desktop
