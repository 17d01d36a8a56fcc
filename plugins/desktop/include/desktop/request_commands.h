#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "desktop/desktop_socket.h"

// The peer's commands that need the local user's word, or the daemon's,
// before this side shares or restarts its stream: rules of the socket's
// command dispatcher, run on the thread that delivered the command. What
// they start continues on the socket's executor.

namespace desktop::request_commands {

// "show_desktop" and "show_desktop_control" (name): unless this side shares
// already, asks the local user through the "streaming_request" handler of
// the session's "desktop" node; the answer decides
// (desktop_socket::handle_streaming_request_response). No answer, no
// sharing.
void show_desktop(desktop_socket& socket, const std::string& name);

// "admin_pwd": the rest of the packet, the peer's credentials, goes unread
// to the daemon's service, which the local user must agree to install;
// administrator mode follows once it answers. Nothing here logs or keeps
// the credentials.
void admin_pwd(desktop_socket& socket, const netbuf& credentials);

}  // namespace desktop::request_commands
