#include "desktop/ipc_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace {

constexpr size_t k_path_room = sizeof(sockaddr_un::sun_path) - 1;

// Opens the socket on a path that fits a socket address.
bool open_at(const std::string& path, bool listen, int& fd, bool restricted) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  bool ok = false;
  if (listen) {
    ::unlink(path.c_str());
    ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 && ::bind(fd, raw, sizeof(address)) == 0 &&
         ::listen(fd, 20) == 0 && ::chmod(path.c_str(), restricted ? 0660 : 0666) == 0;
  } else {
    int result;
    do result = ::connect(fd, raw, sizeof(address));
    while (result != 0 && errno == EINTR);
    ok = result == 0;
  }
  if (!ok) {
    const int saved = errno;
    ::close(fd);
    fd = -1;
    errno = saved;
  }
  return ok;
}

}  // namespace

namespace vexa::ipc {

bool open_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted, bool home) {
  std::string folder = "/tmp/";
  if (home) {
    const char* value = std::getenv("HOME");
    folder = std::string(value ? value : "") + "/";
  }
  path = (folder + name + ".ipc").substr(0, k_path_room);
  return open_at(path, listen, fd, restricted);
}

}  // namespace vexa::ipc

namespace vexa::ipc2 {

std::string private_socket_path(const char* function, const std::string& name) {
  std::string path = vexa::private_runtime_folder(function) + "/" + name + ".ipc";
  if (path.size() > k_path_room) {
    vexa::exception e = vexa::exception::function(function);
    e.stream() << ": socket path too long: " << path;
    throw e;
  }
  return path;
}

bool open_private_socket(std::string& path, const std::string& name, bool listen, int& fd, bool restricted) {
  static const vexa::errlog log("ipc2");
  fd = -1;
  try {
    path = private_socket_path("open_private_socket", name);
  } catch (const vexa::exception& e) {
    log.log_fmt_s("no socket: %1%", e.description());
    errno = ENAMETOOLONG;
    return false;
  }
  return open_at(path, listen, fd, restricted);
}

}  // namespace vexa::ipc2
