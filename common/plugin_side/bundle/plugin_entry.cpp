#include "base/core/exception.h"
#include "base/host/api_table.h"
#include "base/host/init.h"
#include "common/plugin-host/plugin_side.h"
#include "flags/item.h"
#include "flags/vexa_flag_api.h"

namespace plugin {

namespace {

// The resolver that this module's flag items use from now on, also those
// that are declared only later.
flag::init_item_api* g_module_flags = nullptr;

flag::init_item_api* module_flags() { return g_module_flags; }

flag::init_item_api* flags_of(plugin_abi::init_ifc* host, const char* name) {
  flag::init_item_api* flags = host->flag_api();
  if (host->version() > 8) {
    if (auto* api = static_cast<vexa_flag_api*>(host->query_api(k_vexa_flag_api_name))) {
      if (flag::init_item_api* own = api->module_api(name)) flags = own;
    }
  }
  return flags;
}

}  // namespace

int32_t load_plugin(plugin_abi::init_ifc* host, const plugin_registration& plugin) {
  if (!host || !plugin.name) return 1;
  try {
    plugin_abi::g_init_ifc = host;
    if (flag::init_item_api* flags = flags_of(host, plugin.name)) {
      g_module_flags = flags;
      flag::item::g_starter = &module_flags;
      flag::item::init_each_once(flags);
    }
    const vexa::init::api_table* services = host->base_api();
    if (!services) return 1;
    vexa::init::install_api(nullptr, services);
    if (plugin.before_counters) plugin.before_counters();
    for (size_t i = 0; i < plugin.counter_count; ++i) {
      host->register_counter(plugin.counters[i].name, plugin.counters[i].counter);
    }
  } catch (...) {
    return 1;
  }
  try {
    host->register_plugin(plugin.name, plugin.factory, plugin.info);
  } catch (...) {
    // The host reports its own failures; whatever it recorded stays valid
    // only while the library stays loaded.
  }
  if (plugin.after_registration) {
    try {
      plugin.after_registration();
    } catch (...) {
      // The plug-in is registered; its later steps only refine what it
      // published.
    }
  }
  return 0;
}

}  // namespace plugin
