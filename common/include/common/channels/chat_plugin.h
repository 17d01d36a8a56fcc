#pragma once

#include <map>
#include <string>

#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"

// The built-in chat between the two sides of a session: the plug-in "chat"
// keeps the session's chat lines in its state ("chat.lines"), takes the
// GUI's commands ("send", "append", "transcript", "open"), exchanges lines
// with the peer's chat over a plug-in socket, and copies every line into
// the recording and the live transcript.

namespace quor_lumvar::chat {

// One chat line: "text", "origin", "remote", "header", "send", "translate",
// "chat_attach" (see the chat's commands).
using line = std::map<std::string, std::string>;

// The side labels put in front of a line's text.
extern const char k_client_label[];
extern const char k_desk_label[];

// Registers the counters and the plug-in "chat" with the host; the host's
// start runs it. Throws vexa::exception ("register_chat_plugin") before the
// host interface exists.
void register_chat_plugin();

// The plug-in's factory: the chat of one session.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

// A text as the chat reads it: byte order mark removed, line ends made
// "<br/>", a leading side label taken off into "origin" (the plain labels
// also set "header" to "false"), "remote" from the origin against the side
// this is (client or not).
line parse_line(const std::string& text, bool client);

// The peer's text made safe to show: "&", "<" and ">" escaped, its
// "<br/>" line breaks kept.
std::string escape_received(const std::string& text);

}  // namespace quor_lumvar::chat
