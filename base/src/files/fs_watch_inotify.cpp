#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/core/exception.h"
#include "fs_watch.h"

namespace vexa {

namespace {

// A folder reports changes of its entries. Attribute and content events of
// the entries themselves arrive too, named, and are dropped: only the
// folder's own attributes count.
constexpr uint32_t folder_mask =
    IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t file_mask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

unsigned changes_of(const inotify_event& event) {
  if (event.len > 0 && event.name[0] != '\0') {
    return (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) ? unsigned{fs_watch_written} : 0u;
  }
  unsigned changes = 0;
  if (event.mask & IN_MODIFY) changes |= fs_watch_written;
  if (event.mask & IN_ATTRIB) changes |= fs_watch_attributes;
  if (event.mask & IN_DELETE_SELF) changes |= fs_watch_deleted;
  if (event.mask & IN_MOVE_SELF) changes |= fs_watch_renamed;
  if (event.mask & (IN_UNMOUNT | IN_IGNORED)) changes |= fs_watch_revoked;
  return changes;
}

}  // namespace

fs_watch_queue::fs_watch_queue() {
  system_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (system_fd_ < 0) throw exception::system_error("fs_watch_queue", "inotify_init1");
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(system_fd_);
    errno = err;
    throw exception::system_error("fs_watch_queue", "pipe");
  }
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
  // Only the reading end must not block; a writer waits for room.
  ::fcntl(wake_write_fd_, F_SETFL, ::fcntl(wake_write_fd_, F_GETFL) & ~O_NONBLOCK);
}

fs_watch_queue::~fs_watch_queue() {
  ::close(system_fd_);
  ::close(wake_read_fd_);
  ::close(wake_write_fd_);
}

bool fs_watch_queue::post(uint64_t message) {
  // Writes this small to a pipe are atomic, so messages never interleave.
  for (;;) {
    const ssize_t written = ::write(wake_write_fd_, &message, sizeof message);
    if (written == static_cast<ssize_t>(sizeof message)) return true;
    if (written < 0 && errno == EINTR) continue;
    return false;
  }
}

int fs_watch_queue::watch(const std::string& path, void* token) {
  int handle = ::inotify_add_watch(system_fd_, path.c_str(), folder_mask);
  if (handle < 0 && errno == ENOTDIR) handle = ::inotify_add_watch(system_fd_, path.c_str(), file_mask);
  if (handle < 0) return 0;
  std::vector<void*>& tokens = tokens_of_handle_[handle];
  if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
  return handle;
}

void fs_watch_queue::unwatch(int handle, void* token) {
  if (auto waiting = change_index_.find(token); waiting != change_index_.end()) {
    changes_[waiting->second].first = nullptr;
    change_index_.erase(waiting);
  }
  auto found = tokens_of_handle_.find(handle);
  if (found == tokens_of_handle_.end()) return;
  std::vector<void*>& tokens = found->second;
  tokens.erase(std::remove(tokens.begin(), tokens.end(), token), tokens.end());
  if (!tokens.empty()) return;
  tokens_of_handle_.erase(found);
  ::inotify_rm_watch(system_fd_, handle);
}

bool fs_watch_queue::wait(int64_t ms, std::vector<uint64_t>& messages) {
  changes_.clear();
  change_index_.clear();
  next_change_ = 0;
  pollfd waited[2] = {{wake_read_fd_, POLLIN, 0}, {system_fd_, POLLIN, 0}};
  const int timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
  if (::poll(waited, 2, timeout) <= 0) return true;
  if (waited[1].revents) read_changes();
  if (waited[0].revents) return read_messages(messages);
  return true;
}

bool fs_watch_queue::read_messages(std::vector<uint64_t>& messages) {
  uint64_t buffer[512];
  for (;;) {
    const ssize_t got = ::read(wake_read_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0 || got % sizeof(uint64_t) != 0) return false;
    messages.insert(messages.end(), buffer, buffer + got / sizeof(uint64_t));
  }
}

void fs_watch_queue::read_changes() {
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(system_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<size_t>(got)) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const size_t size = sizeof(inotify_event) + event.len;
      if (offset + size > static_cast<size_t>(got)) return;
      if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: every watched folder may have changed.
        for (const auto& [handle, tokens] : tokens_of_handle_) add_change_for_handle(handle, fs_watch_written);
      } else {
        const auto* whole = reinterpret_cast<const inotify_event*>(buffer + offset);
        add_change_for_handle(event.wd, changes_of(*whole));
        // The system has ended this watch itself; nothing is left to remove.
        if (event.mask & IN_IGNORED) tokens_of_handle_.erase(event.wd);
      }
      offset += size;
    }
  }
}

void fs_watch_queue::add_change_for_handle(int handle, unsigned changes) {
  if (changes == 0) return;
  auto found = tokens_of_handle_.find(handle);
  if (found == tokens_of_handle_.end()) return;
  for (void* token : found->second) add_change(token, changes);
}

void fs_watch_queue::add_change(void* token, unsigned changes) {
  auto [position, added] = change_index_.emplace(token, changes_.size());
  if (added) {
    changes_.emplace_back(token, changes);
  } else {
    changes_[position->second].second |= changes;
  }
}

bool fs_watch_queue::next_change(void*& token, unsigned& changes) {
  while (next_change_ < changes_.size()) {
    const auto [waiting, merged] = changes_[next_change_++];
    if (!waiting) continue;
    change_index_.erase(waiting);
    token = waiting;
    changes = merged;
    return true;
  }
  return false;
}

}  // namespace vexa
