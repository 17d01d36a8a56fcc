#pragma once

#include <cstdint>

// The descriptor of the "talk" plug-in that the host asks for: its name,
// version and settings schema (the audio and video settings the settings
// pages show), as a JSON object in the binary packet form.

namespace talk {

// Stores the descriptor's length through length and returns its bytes;
// the same on every call.
const char* plugin_info(int32_t* length);

}  // namespace talk
