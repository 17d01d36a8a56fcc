#pragma once

#include <string>

#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

// Where the talk settings are read and written: the program's root, or a
// session's node, whose settings fall back on the root's.

namespace talk {

inline plugin_abi::state_ref root_node() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

// The session's node when one is given, else the program's root, with its
// settings ready to be read.
inline plugin_abi::state_ref settings_node(plugin_abi::session_program_ifc* session) {
  plugin_abi::state_ref node;
  if (session) {
    const std::string empty;
    node.reset(session->state(xapi_in<std::string>::local(), &empty));
  } else {
    node = root_node();
  }
  node.settings_init();
  return node;
}

}  // namespace talk
