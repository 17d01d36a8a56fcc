#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/log/errlog.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_abi.h"

// The host's side of the plug-in interfaces in the main program: the host
// interface and its directory of named interfaces, the root of the state
// tree and the named-callback registry.

namespace plugin {

// Enters a named interface into the directory; the first registration of a
// name wins. Before init_base the names wait in a fixed pending list of 100
// entries (later ones are dropped), so name must stay valid for the life of
// the process (a string literal).
void register_api(const char* name, void* object);

// Creates the host interface over the service table: the root node of the
// state tree, the counters of the state tree, the directory with the
// pending names, "vexa_flag_api" and "plugin_register_api". True when it did
// so, false when the host interface existed already.
bool init_base(const vexa::init::api_table* services);

// The root node (path ""), or null before init_base. No reference added.
plugin_abi::state_ifc* get_root_state();

// Logs every registered counter as one json object under "counters";
// nothing before init_base.
void dump_counters();

}  // namespace plugin

// Hooks that the GUI fills before plug-ins need them; unset, the named
// interfaces over them answer their fixed "absent" results.
using plugin_abi_frame_alloc_fn = vexa_abi::image_frame_ifc* (*)(const xapi_in<std::string>* name_t, const void* name,
                                                                 const int32_t* size, void* options);
using plugin_abi_file_select_fn = int32_t (*)(const xapi_in<std::map<std::string, std::string>>* options_t,
                                              const void* options, void* sink);
extern plugin_abi_frame_alloc_fn g_plugin_abi_impl_frame_alloc;
extern plugin_abi_file_select_fn g_plugin_abi_impl_file_select;
// Its state_callback_f receives the full path of the unhandled call, the
// argument and a handle of its own on the result future.
extern plugin_abi::state_callback_ifc* g_plugin_abi_impl_missing_handler;

namespace impl {

// A registry of named callbacks: the host's, and each session program's.
// The mutex guards only the map; callbacks run outside it.
class callback_scope {
public:
  using callback_ref = vexa_abi::refc_obj<plugin_abi::callback_ifc>;
  using registry = std::map<std::string, std::vector<callback_ref>>;

  // Adds (add) or removes the callback under name: 0 when the registry
  // changed, 1 when it did not (already there, or not there).
  static int32_t callback_manage(vexa::rec_mutex& mutex, registry& callbacks, const vexa::errlog& log,
                                 const xapi_in<std::string>* name_t, const void* name,
                                 plugin_abi::callback_ifc* callback, bool add);
  // Calls every callback of name in registration order with the data (a
  // netbuf handle); false when the name has none. An exception of a
  // callback is logged and passed on.
  static bool callback_invoke(vexa::rec_mutex& mutex, registry& callbacks, const vexa::errlog& log,
                              const xapi_in<std::string>* name_t, const void* name, void* data);
};

}  // namespace impl
