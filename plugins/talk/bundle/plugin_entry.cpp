// load_plugin_v4: the entry through which the plug-in host takes the talk
// bundle in.

#include "common/plugin-host/plugin_side.h"
#include "talk/registration.h"

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc* host) {
  return plugin::load_plugin(host, talk::registration());
}
