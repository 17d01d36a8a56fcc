#pragma once

#include "common/configuration.h"

namespace quor_lumvar {

// The settings store: where each setting's value comes from.
class settings {
public:
  // Points the per-session origins of the session's copy of the settings
  // paths ("settings.paths") at the session's own nodes. A list shorter
  // than the nine origins is filled up with empty paths first.
  static void paths_prepare(configuration_i& session_configuration);
};

}  // namespace quor_lumvar
