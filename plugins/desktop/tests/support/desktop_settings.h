#pragma once

#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/settings/settings.h"
#include "desktop/settings_schema.h"
#include "socket_pair.h"

// The plug-in's settings on the host's stand-in nodes: the schema the host
// knows once it registered the plug-in, and writable settings for nodes
// below a parent.

namespace desktop_settings {

inline void add_schema() {
  static const bool added = [] {
    int32_t size = 0;
    const char* bytes = desktop::settings_schema(&size);
    netbuf buffer;
    buffer.append_raw_static(bytes, size, false);
    quorjson::element record;
    record.pop(buffer, false);
    quor_lumvar::settings::schema_add("desktop", record);
    return true;
  }();
  (void)added;
}

// Nodes below parent whose settings start after this call get settings of
// their own, in every origin, none shared with earlier nodes.
inline void give_fresh_settings(const std::string& parent) {
  add_schema();
  static int serial = 0;
  const std::string prefix = "desktop_settings" + std::to_string(++serial);
  quorjson::element paths;
  quorjson::element::array_type& list = paths.make_array();
  for (int origin = 0; origin <= static_cast<int>(plugin_abi::settings_origin::FeaturesSession); ++origin) {
    list.emplace_back().make_string() = prefix + ".o" + std::to_string(origin) + ".";
  }
  plugin::state_set(socket_pair::host_root(), parent + ".settings.paths", paths);
}

inline quorjson::element text(const std::string& value) {
  quorjson::element element;
  element.make_string() = value;
  return element;
}

}  // namespace desktop_settings
