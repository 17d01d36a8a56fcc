#include "filexfer/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/locks.h"

namespace ft {

namespace {

struct registry {
  vexa::rec_mutex mutex;
  std::map<std::string, int32_t> readers;
  std::set<std::string> writers;
};

registry& open_files() {
  static registry* const files = new registry;
  return *files;
}

int open_flags(int32_t mode) {
  // Never through a link, never blocked by a FIFO or a device; whether the
  // file may be used is decided on what was opened.
  const int always = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (mode) {
    case file::k_read: return always | O_RDONLY;
    case file::k_write: return always | O_WRONLY | O_CREAT;
    case file::k_append: return always | O_WRONLY | O_APPEND | O_CREAT;
    case file::k_update: return always | O_RDWR;
    case file::k_update_create: return always | O_RDWR | O_CREAT;
    case file::k_create: return always | O_WRONLY | O_CREAT | O_EXCL;
    default: throw vexa::exception("ft::file: unknown mode");
  }
}

}  // namespace

bool register_open(bool writing, const std::string& path) {
  // Names no file, and unregister_open ignores it: noting it would refuse
  // every later open of it.
  if (path.empty()) return true;
  registry& files = open_files();
  const vexa::rec_lock hold(files.mutex);
  if (files.writers.count(path) != 0) return false;
  if (writing) {
    if (files.readers.count(path) != 0) return false;
    files.writers.insert(path);
  } else {
    ++files.readers[path];
  }
  return true;
}

void unregister_open(bool writing, std::string& path) {
  if (path.empty()) return;
  registry& files = open_files();
  {
    const vexa::rec_lock hold(files.mutex);
    if (writing) {
      files.writers.erase(path);
    } else if (const auto found = files.readers.find(path); found != files.readers.end() && --found->second <= 0) {
      files.readers.erase(found);
    }
  }
  path.clear();
}

file::~file() {
  try {
    unregister_open(mode_ != k_read, path_);
  } catch (...) {
  }
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool file::open(std::unique_ptr<file>& holder, const std::string& path, int32_t mode, std::string* error) {
  static const vexa::errlog log("ft::file");
  holder.reset();
  if (error) error->clear();
  if (!register_open(mode != k_read, path)) {
    if (error) *error = "File is locked";
    return false;
  }
  // From here on the object owns the registration: its end releases it.
  std::unique_ptr<file> opened(new file(path, mode));
  try {
    opened->descriptor_ = ::open(path.c_str(), open_flags(mode), mode == k_create ? 0600 : 0666);
    if (opened->descriptor_ < 0) throw vexa::exception::system_error_context("ft::file::open", "open", path);
    const int fd = opened->descriptor_;
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw vexa::exception::system_error_context("ft::file::open", "fstat", path);
    // A file that is sent may be anyone's that this user can read; one that
    // is written, resumed or deleted must be this user's own, not planted.
    if (!S_ISREG(info.st_mode) || (mode != k_read && info.st_uid != ::geteuid())) {
      throw vexa::exception("not a regular file of this user");
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      throw vexa::exception::system_error_context("ft::file::open", "fcntl", path);
    }
    struct flock lock {};
    lock.l_type = mode == k_read ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) throw vexa::exception("File cannot be locked");
    // Emptied only now: a file that another process holds keeps its bytes.
    if (mode == k_write && ::ftruncate(fd, 0) != 0) {
      throw vexa::exception::system_error_context("ft::file::open", "ftruncate", path);
    }
  } catch (const vexa::exception& e) {
    if (error) *error = e.what();
    log.log(vexa::fmt("failed to open %1%: %2%").add(path).add(e.what()).str());
    return false;
  }
  holder = std::move(opened);
  return true;
}

int64_t file::size(const std::unique_ptr<file>& holder) {
  if (!holder) return 0;
  struct stat info {};
  if (::fstat(holder->descriptor_, &info) != 0) throw vexa::exception::system_error_context("ft::file::size", "fstat", holder->path_);
  return info.st_size;
}

bool file::read_chunk(const std::unique_ptr<file>& holder, netbuf& out, int32_t max) {
  if (!holder || max <= 0) return false;
  char* space = out.allocate_back(max);
  ssize_t got = -1;
  do {
    got = ::read(holder->descriptor_, space, static_cast<size_t>(max));
  } while (got < 0 && errno == EINTR);
  out.erase_back(max - static_cast<int32_t>(got < 0 ? 0 : got));
  if (got < 0) throw vexa::exception::system_error_context("ft::file::read_chunk", "read", holder->path_);
  return got > 0;
}

void delete_locked_file(const std::string& path) {
  // Nothing there, nothing to delete: clean-ups ask for part files that
  // were placed already.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return;
  std::unique_ptr<file> held;
  // Read and write, neither emptied nor made: the user's bytes stay when
  // the delete fails.
  if (!file::open(held, path, file::k_update)) throw vexa::exception("file locked");
  vexa::delete_file(path);
}

}  // namespace ft
