#pragma once

#include <cstdint>

// The plug-in's description for the host: its name and build, its three
// permissions ("features") and its two user settings, as one json object in
// the binary packet form. The host publishes it under
// "settings.schema.filexfer".
namespace ft {

// Sets length to the description's size and returns its first byte; the
// bytes live as long as the process.
const char* plugin_description(int32_t* length);

}  // namespace ft
