#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/ipc.h"

namespace vexa {

bool open_unix_socket(const std::string& path, bool listen, int& fd, bool restricted) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    fd = -1;
    errno = ENAMETOOLONG;
    return false;
  }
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

}  // namespace vexa
