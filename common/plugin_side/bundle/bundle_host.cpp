#include "common/plugin-host/plugin_abi.h"

// A bundle's own copy of the host interface pointer, hidden like the rest
// of its copy of the library; its load_plugin_v4 sets it.
namespace plugin_abi {

init_ifc* g_init_ifc = nullptr;

}  // namespace plugin_abi
