#include "qml_lumvar/qml_module.h"

#include "common/plugin_host.h"

plugin_abi::state_ifc* quor_lumvar::gui_root_state() { return plugin::get_root_state(); }
