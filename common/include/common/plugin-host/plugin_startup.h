#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/plugin-host/plugin_abi.h"

namespace vexa::init {
struct api_table;
}

// The plug-in host's start in the main program, and the loading of plug-in
// bundles for the whole process.

namespace quor_lumvar::plugin_counters {

// Instance counters that the host's start registers for the counter dump;
// the parts that own such objects count them here.
extern std::atomic<int32_t> session_program_ifc;  // "session_program_ifc_count"
extern std::atomic<int32_t> socket_trans_ifc;     // "socket_trans_ifc_count"
extern std::atomic<int32_t> plugin_prepare;       // "plugin_prepare_count"
extern std::atomic<int32_t> session_member_ifc;   // "session_member_ifc_cntr"

}  // namespace quor_lumvar::plugin_counters

namespace plugin {

// Starts the host once per process: the host's mutex, the installed-only
// flag, the host interface with the root of the state tree, the host's
// counters, the settings store over the whole tree and the root node's
// settings. A second call does nothing.
void startup(const vexa::init::api_table* services, bool installed_only);

// Publishes the information of the built-in plug-ins without code of their
// own ("main", "customization", "previews"), sets "versions.main" to the
// program's build record and registers the chat plug-in. Throws
// vexa::exception ("register_basic_plugins") before startup.
void register_basic_plugins();

// The registration of the built-in chat plug-in, which register_basic_plugins
// calls last: the host's own chat (common/chat_plugin.h) unless a test puts
// a driver of its own here; null registers nothing.
void set_chat_registration(void (*registration)());

// Publishes the information of the built-in "connect" plug-in. Throws
// vexa::exception ("connect_settings") before startup.
void connect_settings(plugin_abi::plugin_info_function info);

// Loads one bundle for the whole process and calls its load_plugin_v4 with
// the host interface. Every failure is logged under "plugins" ("err: %1%"
// for the system's own errors); nothing reaches the caller, so a start-up
// goes on with the next bundle. A bundle that cannot be opened or lacks the
// entry is unloaded; one whose entry ran stays loaded until the process
// ends, also when it failed, since its code may still be in use.
void load_static_path(const std::string& path);

// What the program hands to the host's part of its start-up.
struct program_plugins {
  // The GUI's registration of its own instance counters, null without GUI.
  void (*register_gui_counters)() = nullptr;
  // The registrations of the built-in session plug-ins, each null until the
  // plug-in is part of the program.
  void (*register_recording_plugin)() = nullptr;
  void (*register_sysinfo_plugin)() = nullptr;
  void (*register_port_forward_plugin)() = nullptr;
  // The library files of the installed plug-ins shipped with the program,
  // loaded when the fix flag "load plugins at program start" is on.
  std::function<std::vector<std::string>()> shipped_libraries;
};

// The host's part of the program's start-up, after the session core's
// start: the host and its built-in plug-ins (an installed program uses the
// installed plug-ins only), the GUI's counters, the "connect" settings, the
// built-in session plug-ins, then the shipped bundles.
void program_startup(const vexa::init::api_table* services, bool instant_app, const program_plugins& plugins);

}  // namespace plugin
