#include "daemon/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace daemon_impl {

bool read_regular_file(const std::string& path, size_t limit, bool follow_links, std::string& content,
                       struct stat& status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<size_t>(status.st_size) <= limit;
  if (ok) {
    content.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (ok && got < content.size()) {
      const ssize_t done = ::read(fd, content.data() + got, content.size() - got);
      if (done < 0 && errno == EINTR) continue;
      ok = done > 0;
      if (ok) got += static_cast<size_t>(done);
    }
    // A file that grew while it was read is longer than the limit allows.
    char more;
    ok = ok && ::read(fd, &more, 1) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace daemon_impl
