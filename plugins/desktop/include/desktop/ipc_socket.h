#pragma once

#include <string>

namespace vexa::ipc {

// Opens a Unix stream socket on "/tmp/" + name + ".ipc" (with home set, the
// user's home folder and "/" in place of "/tmp/"), the path cut to what a
// socket address holds. Listening: non-blocking, an old file of that path
// unlinked, backlog 20, file mode 0660 when restricted, else 0666.
// Connecting: a blocking connect. path receives the path used; fd the
// descriptor, or -1 when the socket could not be made. True on success.
bool open_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted, bool home);

}  // namespace vexa::ipc

namespace vexa::ipc2 {

// The socket file of name in this user's private run-time folder:
// name + ".ipc" there. A path that does not fit a socket address is refused
// with vexa::exception naming function: cut short, two names could meet on
// one file.
std::string private_socket_path(const char* function, const std::string& name);

// As vexa::ipc::open_socket, on private_socket_path. A path that is too
// long is logged and fails; so does a run-time folder that cannot be made.
bool open_private_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted);

}  // namespace vexa::ipc2
