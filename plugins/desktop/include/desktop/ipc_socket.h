#pragma once

#include <string>

namespace vexa::ipc2 {

// The socket file of name in this user's private run-time folder:
// name + ".ipc" there. A path that does not fit a socket address is refused
// with vexa::exception naming function: cut short, two names could meet on
// one file.
std::string private_socket_path(const char* function, const std::string& name);

// A Unix stream socket on private_socket_path, opened as the daemon's
// command sockets are (vexa::open_unix_socket). A path that is too long is
// logged and fails; so does a run-time folder that cannot be made.
bool open_private_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted);

}  // namespace vexa::ipc2
