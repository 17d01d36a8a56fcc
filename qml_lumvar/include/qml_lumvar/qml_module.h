#pragma once

#include "common/plugin_abi.h"

namespace quor_lumvar {
// The root node of the state tree that the GUI works on; null before the
// plug-in host has started.
plugin_abi::state_ifc* gui_root_state();
}  // namespace quor_lumvar
