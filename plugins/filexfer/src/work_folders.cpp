#include "filexfer/work_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log/errlog.h"

namespace ft_impl {

const char k_work_mark[] = ".file_part.lock";

namespace {

// Folders below a work folder deeper than this stay: each level takes a
// frame of the walk.
constexpr int k_max_depth = 1024;
constexpr char k_work_suffix[] = ".file_part";

const vexa::errlog& log() {
  static const vexa::errlog instance("ft_clean");
  return instance;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names of the folder open at fd, "." and ".." left out; the
// descriptor stays open.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  while (const dirent* found = ::readdir(listing)) {
    const std::string name = found->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// Empties the folder open at fd without following a link; false when
// something stays.
bool remove_below(int fd, int depth) {
  bool emptied = true;
  for (const std::string& name : names_in(fd)) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      emptied = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      const int below = depth < k_max_depth ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                            : -1;
      const bool inner = below >= 0 && remove_below(below, depth + 1);
      if (below >= 0) ::close(below);
      emptied = inner && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    } else {
      emptied = ::unlinkat(fd, name.c_str(), 0) == 0 && emptied;
    }
  }
  return emptied;
}

}  // namespace

std::unique_ptr<work_mark> work_mark::make(const std::string& path) {
  const std::string mark = path + "/" + k_work_mark;
  const int fd = ::open(mark.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ::unlink(mark.c_str());
    return nullptr;
  }
  return std::unique_ptr<work_mark>(new work_mark(mark, fd));
}

work_mark::~work_mark() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void work_mark::release() {
  if (descriptor_ < 0) return;
  // Gone before the lock: nobody finds it unheld meanwhile.
  ::unlink(path_.c_str());
  ::close(descriptor_);
  descriptor_ = -1;
}

void remove_stale_work_folders(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const std::string& name : names_in(fd)) {
    if (!ends_with(name, k_work_suffix)) continue;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    const int work = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (work < 0) continue;
    const int mark = ::openat(work, k_work_mark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat marked {};
    // Held while the folder is emptied: a second start leaves it alone.
    const bool stale = mark >= 0 && ::fstat(mark, &marked) == 0 && S_ISREG(marked.st_mode) &&
                       ::flock(mark, LOCK_EX | LOCK_NB) == 0;
    if (stale) {
      log().log_fmt_s("removing stale work folder %1%", folder + "/" + name);
      if (!remove_below(work, 0) || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
        log().log_fmt_s("work folder stays: %1%", folder + "/" + name);
      }
    }
    if (mark >= 0) ::close(mark);
    ::close(work);
  }
  ::close(fd);
}

}  // namespace ft_impl
