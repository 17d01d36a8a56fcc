#pragma once

#include <atomic>

#include "base/locks.h"

namespace vexa::init {
struct api_table;
}

namespace quor_lumvar {

// A plug-in definition; so far the host's process-wide values that every
// part working on plug-ins shares.
class plugin_def {
public:
  // The plug-in host's recursive mutex, made by startup: its presence marks
  // the host as started. Work on plug-in packages and on the plug-in list
  // holds it.
  static std::atomic<vexa::rec_mutex*> g_plugins_mtx;
  // True when the program uses only the plug-ins installed beside it and
  // downloads no others.
  static std::atomic<bool> g_use_installed_plugins_only;

  // Starts the host once (plugin::startup), then registers the built-in
  // plug-ins (plugin::register_basic_plugins).
  static void startup(const vexa::init::api_table* services, bool installed_only);
};

}  // namespace quor_lumvar
