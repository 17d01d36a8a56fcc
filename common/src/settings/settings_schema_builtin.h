#pragma once

#include <string>

#include "base/json/json.h"

namespace quor_lumvar::settings_schema_builtin {

// The item sections ("settings", "features", "connect_options") of the
// information packet of a plug-in the program registers itself: "main",
// "customization", "connect" or "previews". Any other name has empty
// sections.
quorjson::element sections(const std::string& plugin);

}  // namespace quor_lumvar::settings_schema_builtin
