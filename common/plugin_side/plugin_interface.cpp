#include "common/plugin-host/plugin_side.h"

namespace quor_lumvar {

const char* plugin_interface_all() { return "121-126"; }

}  // namespace quor_lumvar
