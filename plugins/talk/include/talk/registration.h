#pragma once

#include "common/plugin-host/plugin_side.h"

// What the talk bundle registers with its host: the six counters, the
// "talk" plug-in, then the media plug-ins of the bundle and the talk
// manager.

namespace talk {

// The steps after the "talk" registration: the media plug-ins' own
// registrations, then the process-wide talk manager over the host's
// scheduler pool.
void register_after_talk();

const plugin::plugin_registration& registration();

}  // namespace talk
