#include "desktop/ipc_socket.h"

#include <sys/un.h>

#include <cerrno>

#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "daemon/ipc.h"

namespace {

constexpr size_t k_path_room = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace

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
  return vexa::open_unix_socket(path, listen, fd, restricted);
}

}  // namespace vexa::ipc2
