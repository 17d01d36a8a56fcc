#include "base/files/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/threads/locks.h"

namespace vexa {

namespace {

const char lock_file_name[] = "writeacc.dat";
const char marker_name[] = "remove.dir";

// A holder that finds its file gone right after locking it lost a race with
// a releasing holder; each retry needs another holder to release meanwhile.
constexpr int lock_attempts = 5;

using file_identity = std::pair<dev_t, ino_t>;

// Guarded by the library lock. Never freed, so objects that end during the
// process's exit still find it.
std::set<file_identity>& held_files() {
  static auto* held = new std::set<file_identity>;
  return *held;
}

bool held_by_this_process(int at, const std::string& name) {
  struct stat st;
  return ::fstatat(at, name.c_str(), &st, 0) == 0 && held_files().count({st.st_dev, st.st_ino}) != 0;
}

int duplicate(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void close_owned(int fd) {
  if (fd >= 0) ::close(fd);
}

struct flock whole_file_write_lock() {
  struct flock request = {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  return request;
}

std::string own_process_id() { return std::to_string(::getpid()); }

// Per-user state: nobody else may list or enter these folders. An existing
// folder is left as it is.
void make_private_dir(const std::string& path) {
  record_file_access(path, file_access_write);
  ::mkdir(path.c_str(), 0700);
}

void create_marker(const std::string& path) {
  record_file_access(path, file_access_write);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw exception::system_error_context("lock_instance", "open", path);
  ::close(fd);
}

}  // namespace

lock_file::lock_file(const std::string& lock_path) : path(lock_path), name(lock_path) { take(); }

lock_file::lock_file(int folder_fd, const std::string& file_name, const std::string& lock_path)
    : path(lock_path), folder(duplicate(folder_fd)), name(file_name) {
  if (folder >= 0) take();
}

int lock_file::at() const { return folder >= 0 ? folder : AT_FDCWD; }

void lock_file::take() {
  record_file_access(path, file_access_write);
  library_lock guard;
  if (held_by_this_process(at(), name)) return;
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    const int candidate = ::openat(at(), name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (candidate < 0) return;
    struct flock probe = whole_file_write_lock();
    struct flock request = whole_file_write_lock();
    if (::fcntl(candidate, F_GETLK, &probe) != 0 || ::fcntl(candidate, F_SETLK, &request) != 0) {
      ::close(candidate);
      return;
    }
    // A releasing holder deletes the file before it drops the lock, so a
    // lock that was granted on a file no longer found at the path guards
    // nothing: a newer file may be held by someone else already.
    struct stat opened;
    struct stat named;
    if (::fstat(candidate, &opened) == 0 && ::fstatat(at(), name.c_str(), &named, 0) == 0 &&
        opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      fd = candidate;
      device = opened.st_dev;
      inode = opened.st_ino;
      held_files().insert({device, inode});
      return;
    }
    ::close(candidate);
  }
}

lock_file::lock_file(const std::string& lock_path, not_taken) : path(lock_path), name(lock_path) {}

lock_file::~lock_file() {
  if (fd != -1) {
    try {
      record_file_access(path, file_access_write);
      library_lock guard;
      struct stat named;
      if (::fstatat(at(), name.c_str(), &named, 0) == 0 && named.st_dev == device && named.st_ino == inode) {
        ::unlinkat(at(), name.c_str(), 0);
      }
      ::close(fd);
      held_files().erase({device, inode});
    } catch (...) {
      // A destructor has no one to report to.
    }
  }
  close_owned(folder);
}

std::string lock_file::locked_by() const {
  if (locked()) return own_process_id();
  record_file_access(path, file_access_read);
  library_lock guard;
  // Opening and closing a file that this process holds would drop its
  // lock, so a held file is answered from the set alone.
  if (held_by_this_process(at(), name)) return own_process_id();
  const int probe_fd = ::openat(at(), name.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe_fd < 0) return std::string();
  struct flock probe = whole_file_write_lock();
  std::string holder;
  if (::fcntl(probe_fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = std::to_string(probe.l_pid);
  ::close(probe_fd);
  return holder;
}

lock_directory::lock_directory() = default;

lock_directory::lock_directory(const std::string& folder) {
  std::string first = folder;
  if (first.empty()) {
    try {
      first = get_current_dir();
    } catch (const exception&) {
      first = ".";
    }
  }
  dir = first;
  for (int attempt = 0; attempt < 5; ++attempt) {
    make_private_dir(dir);
    lock = std::make_unique<lock_file>(dir + "/" + lock_file_name);
    if (lock->locked()) return;
    try {
      remove_directory(dir);
    } catch (const exception&) {
      // Usually not empty: it holds at least the other holder's lock file.
    }
    dir = first + "_" + std::to_string(attempt + 1);
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

lock_directory::lock_directory(int parent_fd, const std::string& parent_path, const std::string& name)
    : parent_fd_(duplicate(parent_fd)) {
  std::string candidate = name;
  for (int attempt = 0; attempt < 5; ++attempt) {
    dir = parent_path + "/" + candidate;
    record_file_access(dir, file_access_write);
    ::mkdirat(parent_fd_, candidate.c_str(), 0700);
    const int opened = ::openat(parent_fd_, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened >= 0) {
      lock = std::make_unique<lock_file>(opened, lock_file_name, dir + "/" + lock_file_name);
      if (lock->locked()) {
        folder_fd_ = opened;
        name_ = candidate;
        return;
      }
      ::close(opened);
      // Usually not empty: it holds at least the other holder's lock file.
      ::unlinkat(parent_fd_, candidate.c_str(), AT_REMOVEDIR);
    }
    candidate = name + "_" + std::to_string(attempt + 1);
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  dir = parent_path + "/" + candidate;
  lock.reset(new lock_file(dir + "/" + lock_file_name, lock_file::not_taken{}));
}

lock_directory::~lock_directory() {
  const bool held = lock && lock->locked();
  lock.reset();
  // A folder this object never held may be another holder's, just made and
  // not yet locked.
  if (held && remove_on_release) {
    try {
      record_file_access(dir, file_access_write);
      if (parent_fd_ >= 0) {
        ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
      } else {
        remove_directory(dir);
      }
    } catch (...) {
      // Not empty, or already gone.
    }
  }
  close_owned(folder_fd_);
  close_owned(parent_fd_);
}

lock_instance::lock_instance(const std::string& base) {
  remove_on_release = false;
  make_private_dir(base);
  while (number < 1000) {
    ++number;
    dir = base + "/" + std::to_string(number);
    make_private_dir(dir);
    const std::string lock_path = dir + "/" + lock_file_name;
    lock = std::make_unique<lock_file>(lock_path);
    if (!lock->locked()) continue;
    const std::string marker = dir + "/" + marker_name;
    // The stale contents are wiped while the lock is held: a folder wiped
    // after letting the lock go could meanwhile be another instance's.
    if (file_exists(marker) && !wipe_stale_contents()) {
      lock.reset(new lock_file(lock_path, lock_file::not_taken{}));
      continue;
    }
    create_marker(marker);
    return;
  }
}

bool lock_instance::wipe_stale_contents() const {
  std::vector<std::string> names;
  read_dir listing(dir);
  for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
    if (name != lock_file_name && name != marker_name) names.push_back(name);
  }
  bool complete = true;
  for (const std::string& name : names) {
    try {
      delete_recursive(dir + "/" + name);
    } catch (const exception&) {
      complete = false;
    }
  }
  // The marker goes only with the rest, so a folder that could not be
  // cleaned stays marked as stale.
  if (!complete) return false;
  try {
    delete_recursive(dir + "/" + marker_name);
  } catch (const exception&) {
    return false;
  }
  return true;
}

}  // namespace vexa
