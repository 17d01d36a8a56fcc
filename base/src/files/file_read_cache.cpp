#include "base/files/file_read_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/text/text.h"

namespace vexa {
namespace {

// What changes a folder's entries or what a read of them gives. A folder's
// own attributes count too: they decide whether what is below it can be
// read.
constexpr uint32_t k_watch_mask = IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Bounds of what one process keeps; past them the cache starts again empty.
constexpr size_t k_max_contents = 4096;
constexpr size_t k_max_folders = 512;

// The pieces of an absolute path without "." or ".." pieces, empty ones
// dropped, and the path they make; false for any other path.
bool plain_pieces(const std::string& path, std::vector<std::string>& pieces, std::string& plain) {
  if (path.empty() || path[0] != '/') return false;
  get_tokens(&pieces, path, '/');
  for (const std::string& piece : pieces) {
    if (piece == "." || piece == "..") return false;
    plain += "/" + piece;
  }
  return !pieces.empty();
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

class read_cache {
public:
  // changes_taken: whether the caller's moment has taken the change
  // reports already; set once they are taken.
  std::string read(const std::string& path, bool& changes_taken) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!ready()) return read_small_file(path);
    if (!changes_taken) {
      take_changes();
      changes_taken = true;
    }
    // Callers pass their paths in the plain form the cache keys by.
    if (const auto found = contents_.find(path); found != contents_.end()) return found->second;
    std::vector<std::string> pieces;
    std::string file;
    if (!plain_pieces(path, pieces, file)) return read_small_file(path);
    if (file != path) {
      if (const auto found = contents_.find(file); found != contents_.end()) return found->second;
    }
    // Watched before the read: a change between the two is reported and
    // forgets what this read keeps.
    const bool watched = watch_folders_of(pieces);
    std::string content = read_small_file(file);
    if (watched) {
      if (contents_.size() >= k_max_contents) contents_.clear();
      contents_.emplace(file, content);
    }
    return content;
  }

private:
  // The change queue of this process, made on first use; false when the
  // kernel gives none, and the cache then reads through.
  bool ready() {
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (!started_ || forks != forks_seen_) {
      // A forked child shares its parent's queue: reading it would take the
      // parent's reports. It drops that copy and starts on its own.
      if (started_ && fd_ >= 0) ::close(fd_);
      if (!started_) ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      started_ = true;
      forks_seen_ = forks;
      contents_.clear();
      folders_.clear();
      watches_.clear();
    }
    return fd_ >= 0;
  }

  void take_changes() {
    // Most lookups find the queue empty: asking how much it holds costs
    // less than a read that fails.
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        apply(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      contents_.clear();
      return;
    }
    const auto found = folders_.find(event.wd);
    if (found == folders_.end()) return;
    if (event.len > 0 && event.name[0] != '\0') {
      for (const std::string& folder : found->second) forget_below(joined(folder, event.name));
      return;
    }
    // The folder itself changed. A moved folder's watch follows it to where
    // its path no longer leads, so it goes with a deleted one's.
    const std::vector<std::string> folders = found->second;
    for (const std::string& folder : folders) forget_below(folder);
    if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) {
      if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, event.wd);
      for (const std::string& folder : folders) watches_.erase(folder);
      folders_.erase(event.wd);
    }
  }

  // Forgets path and everything below it.
  void forget_below(const std::string& path) {
    contents_.erase(path);
    const std::string prefix = path == "/" ? path : path + "/";
    for (auto it = contents_.lower_bound(prefix); it != contents_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
      it = contents_.erase(it);
  }

  // Watches every folder from the root down to the file's own, or down to
  // the first that is missing (its parent reports its creation). False when
  // a folder that exists cannot be watched.
  bool watch_folders_of(const std::vector<std::string>& pieces) {
    if (watches_.size() >= k_max_folders) start_again();
    std::string folder = "/";
    for (size_t i = 0;; ++i) {
      if (!watches_.count(folder)) {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), k_watch_mask);
        if (wd < 0) return errno == ENOENT || errno == ENOTDIR;
        watches_.emplace(folder, wd);
        std::vector<std::string>& named = folders_[wd];
        // One folder reached by two paths (a link) has one watch.
        named.push_back(folder);
      }
      if (i + 1 >= pieces.size()) return true;
      folder = joined(folder, pieces[i]);
    }
  }

  void start_again() {
    take_changes();
    for (const auto& [wd, named] : folders_) ::inotify_rm_watch(fd_, wd);
    folders_.clear();
    watches_.clear();
    contents_.clear();
  }

  // Counted in the child of every fork, so that the child knows itself.
  static inline std::atomic<unsigned> g_forks{0};

  std::mutex lock_;
  bool started_ = false;
  unsigned forks_seen_ = 0;
  int fd_ = -1;
  std::map<std::string, std::string> contents_;                 // by file path
  std::unordered_map<int, std::vector<std::string>> folders_;  // the watched paths of each watch
  std::unordered_map<std::string, int> watches_;               // the watch of each watched path
};

read_cache& cache() {
  static auto* const instance = new read_cache;  // lives as long as the process
  return *instance;
}

}  // namespace

std::string read_small_file_cached(const std::string& path) { return small_file_reads().read(path); }

std::string small_file_reads::read(const std::string& path) { return cache().read(path, changes_taken_); }

// Most reads ask for files that do not exist: a failed stat is the
// cheapest way for the kernel to say so (a failed open costs three times as
// much).
std::string read_small_file(const std::string& path) {
  std::string out;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  if (S_ISREG(status.st_mode) && status.st_size > 0) out.reserve(static_cast<size_t>(status.st_size));
  char piece[4096];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(piece, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace vexa
