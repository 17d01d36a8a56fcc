#include "connect_file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"

namespace quor_lumvar {

namespace {

// Far above any snapshot of a session; a larger file is not one of ours.
constexpr off_t k_max_connect_file_bytes = 16 * 1024 * 1024;

vexa::exception refused(const char* function, const std::string& path, const char* reason) {
  vexa::exception e = vexa::exception::function(function);
  e.stream() << ": " << path << " " << reason;
  return e;
}

// The reason not to trust an existing entry for a file of the user's, or
// null when it is the user's own regular file.
const char* distrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  return nullptr;
}

}  // namespace

std::string connect_file_folder() { return vexa::private_runtime_folder("connect_file_folder"); }

std::unique_ptr<vexa::lock_file> lock_session(const std::string& path, std::string* locked_by,
                                              session_lock_failure* failure) {
  static const vexa::errlog log("lock_session");
  const auto tell = [failure](session_lock_failure outcome) {
    if (failure) *failure = outcome;
  };
  const std::string lock_path = path + ".lock";
  log.log_fmt_s("creating session lock %1%", lock_path);

  vexa::record_file_access(lock_path, vexa::file_access_inspect);
  struct stat existing;
  if (::lstat(lock_path.c_str(), &existing) == 0) {
    if (const char* reason = distrust(existing)) {
      log.log(vexa::fmt("refusing session lock %1%: %2%").add(lock_path).add(reason).str());
      tell(session_lock_failure::unavailable);
      return nullptr;
    }
  }

  errno = 0;
  auto lock = std::make_unique<vexa::lock_file>(lock_path);
  const int lock_error = errno;
  if (lock->locked()) {
    // A stale lock file of an earlier holder keeps the mode it was made with.
    if (::fchmodat(AT_FDCWD, lock_path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
      log.log_fmt_s("failed to chmod on sessions lock: %1%", vexa::system_error_string());
    tell(session_lock_failure::none);
    return lock;
  }

  // A holder answers for itself; a lock that nobody holds and that still
  // could not be taken is a file this process cannot open.
  const std::string holder = lock->locked_by();
  if (holder.empty() && lock_error != EAGAIN) {
    log.log(vexa::fmt("cannot open session lock %1%: %2%").add(lock_path).add(vexa::safe_strerror(lock_error)).str());
    tell(session_lock_failure::unavailable);
    return nullptr;
  }
  if (locked_by) *locked_by = holder;
  log.log_fmt_s("failed to lock session: %1%", vexa::safe_strerror(EAGAIN));
  tell(session_lock_failure::held);
  return nullptr;
}

void write_connect_file(const std::string& path, const netbuf& content) {
  vexa::replace_file_whole(path + ".XXXXXX", path, content.to_string(), 0600);
}

netbuf read_connect_file(const std::string& path) {
  vexa::record_file_access(path, vexa::file_access_read);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw refused("read_connect_file", path, "is a symbolic link");
    throw vexa::exception::system_error_context("read_connect_file", "open", path);
  }
  std::string bytes;
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw vexa::exception::system_error_context("read_connect_file", "fstat", path);
    if (const char* reason = distrust(st)) throw refused("read_connect_file", path, reason);
    if (st.st_size > k_max_connect_file_bytes) throw refused("read_connect_file", path, "is too large");
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw vexa::exception::system_error_context("read_connect_file", "read", path);
      }
      if (got == 0) break;
      if (bytes.size() + static_cast<size_t>(got) > static_cast<size_t>(k_max_connect_file_bytes))
        throw refused("read_connect_file", path, "is too large");
      bytes.append(chunk, static_cast<size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return netbuf::from_string(bytes);
}

}  // namespace quor_lumvar
