#pragma once

#include <string>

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

// The makers' help redirect address ("https://" and a host, no "/" at the
// end), which every help-topic link starts with.
std::string help_redirect_address();
// The makers' server domain suffix: a grid address ending with it is one of
// the makers' own servers.
std::string server_domain_suffix();
// Tests point both elsewhere; an empty text brings the built-in value back.
// Any thread.
void set_help_redirect_address_for_tests(const std::string& address);
void set_server_domain_suffix_for_tests(const std::string& suffix);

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
