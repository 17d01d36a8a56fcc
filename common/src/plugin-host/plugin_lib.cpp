#include "common/plugin-host/plugin_lib.h"

#include <dlfcn.h>

#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& lib_log() {
  static const vexa::errlog log("plugin_lib");
  return log;
}

// Logs before the bundle is opened, so that a bundle that fails in its own
// initialisers is still named in the log.
const char* announced(const std::string& path) {
  lib_log().log_fmt_s("loading %1%", path);
  return path.c_str();
}

}  // namespace

session_program_ifc_imp::plugin_lib::plugin_lib(const std::string& path)
    : library(announced(path), true),
      entry(reinterpret_cast<entry_function>(get_proc(library, "load_plugin_v4"))) {
  if (!entry) throw vexa::exception::function("plugin_lib");
}

void* session_program_ifc_imp::plugin_lib::get_proc(const xstd::auto_lib& library, const char* symbol) {
  if (!library.handle()) throw vexa::exception::function("get_proc");
  // A symbol may be defined with the address 0, so only the loader's error
  // tells a missing symbol.
  ::dlerror();
  void* address = ::dlsym(library.handle(), symbol);
  if (::dlerror()) throw vexa::exception::function("get_proc");
  return address;
}

}  // namespace quor_lumvar
