#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/system/platform.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/session_program.h"

namespace quor_lumvar {

// A plug-in bundle opened with the system loader and its one entry,
// load_plugin_v4. Destroying the object unloads the bundle, so a bundle
// whose entry succeeded is held for the rest of the process.
struct session_program_ifc_imp::plugin_lib : public vexa::refc_obj_class {
  using entry_function = int32_t (*)(plugin_abi::init_ifc* host);

  // Opens the bundle at path, with its folder as the current folder while
  // it loads (log component "plugin_lib", "loading %1%"), and looks the
  // entry up. Throws vexa::exception: "auto_lib" when the bundle cannot be
  // opened, "get_proc" when it lacks the entry, "plugin_lib" when the entry
  // is defined with the address 0.
  explicit plugin_lib(const std::string& path);

  // The address of symbol in library (0 for a symbol defined so); throws
  // "get_proc" when it has no such symbol.
  static void* get_proc(const xstd::auto_lib& library, const char* symbol);

  xstd::auto_lib library;
  entry_function entry;
};

}  // namespace quor_lumvar
