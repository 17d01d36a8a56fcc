#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/plugin-host/plugin_abi.h"

namespace plugin {

// An instance counter of a plug-in, offered to the host's counter dump
// under a name ending in "_count". The plug-in owns it for the life of the
// process.
struct plugin_counter {
  const char* name;
  const std::atomic<int32_t>* counter;
};

// What a bundle hands to the host from its load_plugin_v4.
struct plugin_registration {
  // The plug-in's name; also the module its fix flags are resolved under.
  const char* name;
  // Null for a plug-in that only publishes its information.
  plugin_abi::session_plugin_factory factory;
  plugin_abi::plugin_info_function info;
  const plugin_counter* counters;
  size_t counter_count;
  // Optional steps of the plug-in's own: before the counters, once the
  // runtime runs (what it throws makes the entry answer 1), and after the
  // registration (what it throws is dropped).
  void (*before_counters)() = nullptr;
  void (*after_registration)() = nullptr;
};

// The body of a bundle's load_plugin_v4, in the order every bundle keeps:
// keeps host as this module's g_init_ifc; resolves the module's fix flags
// through the host's flag interface (the module view of the plug-in's name
// when the host offers "vexa_flag_api"); starts the module's copy of the
// base runtime from the host's service table; runs before_counters;
// registers the counters; registers the plug-in; then runs
// after_registration. 1 when there is no host or the runtime cannot
// start (a table older than version 16, or a copy started already); 0
// otherwise. Once the registration has been tried the answer is 0, since
// the host may hold the factory from then on and must keep the library.
//
// Only bundles have it (it is in quor_plugin_side_plugin): the main
// program registers its own plug-ins through the host interface directly.
int32_t load_plugin(plugin_abi::init_ifc* host, const plugin_registration& plugin);

}  // namespace plugin

namespace quor_lumvar {

// The range of plug-in interface numbers this program supports, "121-126",
// for the server.
const char* plugin_interface_all();

}  // namespace quor_lumvar
