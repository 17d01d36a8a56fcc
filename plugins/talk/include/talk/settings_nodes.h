#pragma once

#include <string>

#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

// Where the talk settings are read and written: the program's root, or a
// session's node, whose settings fall back on the root's.

namespace talk {

inline plugin_abi::state_ref root_node() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

// The session's "talk" node, where the call's state and handlers live.
inline plugin_abi::state_ref talk_node_of(plugin_abi::session_program_ifc& program) {
  const std::string path = "talk";
  return plugin_abi::state_ref(program.state(xapi_in<std::string>::local(), &path));
}

// The session's node when one is given, else the program's root, with its
// settings ready to be read.
inline plugin_abi::state_ref settings_node(plugin_abi::session_program_ifc* session) {
  plugin_abi::state_ref node;
  if (session) {
    const std::string empty;
    node.reset(session->state(xapi_in<std::string>::local(), &empty));
  } else {
    node = root_node();
  }
  node.settings_init();
  return node;
}

// Publishes the devices of the setting key as the settings page offers
// them (values: a list of {"id", "text"}); first, the first device's id,
// becomes the schema's default when it has none and the program's value
// where the setting is empty or "0". Answers whether the default was
// written; with no first device only the list is.
inline bool publish_device_choices(const std::string& key, const quorjson::element& values,
                                   const std::string& first) {
  const plugin_abi::state_ref root = root_node();
  plugin::state_set(root, "settings.schema." + key + ".values", values);
  if (first.empty()) return false;
  quorjson::element first_value;
  first_value.make_string() = first;
  quorjson::element stored_default;
  const bool has_default = root.try_get("settings.schema." + key + ".default", stored_default) &&
                           stored_default.c_string() && !stored_default.c_string()->empty();
  if (!has_default) {
    plugin::state_set(root, "settings.defaults." + key, first_value);
    plugin::state_set(root, "settings.schema." + key + ".default", first_value);
  }
  const plugin_abi::state_ref node = settings_node(nullptr);
  const std::string current = node.settings_get_string(key);
  if (current.empty() || current == "0") node.settings_set(key, first_value, plugin_abi::settings_origin::Binary);
  return !has_default;
}

}  // namespace talk
