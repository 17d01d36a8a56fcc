#include "daemon/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace daemon_impl {
namespace {

template <class Data, class Call>
bool transfer_all(int fd, Data* data, size_t size, Call call) {
  while (size > 0) {
    const ssize_t done = call(fd, data, size);
    if (done < 1) {
      if (done < 0 && errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

bool read_all(int fd, char* data, size_t size) { return transfer_all(fd, data, size, ::read); }
bool write_all(int fd, const char* data, size_t size) { return transfer_all(fd, data, size, ::write); }

bool read_regular_file(const std::string& path, size_t limit, bool follow_links, std::string& content,
                       struct stat& status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<size_t>(status.st_size) <= limit;
  if (ok) {
    content.resize(static_cast<size_t>(status.st_size));
    ok = read_all(fd, content.data(), content.size());
    // A file that grew while it was read is longer than the limit allows.
    char more;
    ok = ok && ::read(fd, &more, 1) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace daemon_impl
