#include "common/plugin-host/plugin_abi.h"

namespace plugin_abi {

init_ifc* g_init_ifc = nullptr;

}  // namespace plugin_abi
