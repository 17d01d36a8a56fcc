#pragma once

// Which program this is, for the trace, the server, the update client and
// the plug-in host: constant texts of static lifetime, safe on any thread.

namespace quor_lumvar {

const char* lumvar_version();
const char* lumvar_rdate();
// The agent text the program names itself with towards servers.
const char* lumvar_agent();
const char* lumvar_trans_version();
const char* lumvar_trans_program();
// The build record: key, value, key, value, ..., then a null key.
const char* const* version_info();

}  // namespace quor_lumvar

// The information packets of the plug-ins the main program registers
// itself: one json value each in its binary packet form. Each returns the
// packet's first byte and sets length to its size; the bytes live as long
// as the process.
namespace plugin_main {
const char* info_packet(int& length);
}
namespace plugin_customization {
const char* info_packet(int& length);
}
namespace plugin_connect {
const char* info_packet(int& length);
}
namespace plugin_previews {
const char* info_packet(int& length);
}
