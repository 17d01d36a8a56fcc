#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The system facility behind the change notifier. Only the notifier's
// watcher uses it; the rest of the library never sees the platform.

namespace vexa {

// What happened to a watched folder; changes come as a set of these bits.
enum fs_watch_change : unsigned {
  fs_watch_written = 1,     // an entry was created, removed or renamed in it (a watched file: written)
  fs_watch_attributes = 2,  // its own attributes changed
  fs_watch_deleted = 4,     // it was deleted
  fs_watch_renamed = 8,     // it was renamed or moved away
  fs_watch_revoked = 16,    // its file system went away, or the system ended the watch
};

// Watches of folders, each reported with the token its owner gave, and a
// wake channel through which any thread hands 8-byte messages to the one
// thread that waits here. Watches persist until unwatched: nothing that
// happens between two waits is lost, and all changes of one token that
// arrive together are merged into one report.
class fs_watch_queue {
public:
  // Throws vexa::exception::system_error("fs_watch_queue", <failed call>).
  fs_watch_queue();
  ~fs_watch_queue();
  fs_watch_queue(const fs_watch_queue&) = delete;
  fs_watch_queue& operator=(const fs_watch_queue&) = delete;

  // Any thread. False when the message cannot be written.
  bool post(uint64_t message);

  // The rest is for the waiting thread only.

  // Starts reporting the changes of the folder (or file) at path to token.
  // Returns the watch's handle, which is positive, or 0 with errno set.
  // Tokens watching one and the same folder share its handle.
  int watch(const std::string& path, void* token);
  // Stops reporting handle's changes to token and forgets the changes that
  // are waiting for it, so a token may be freed right after.
  void unwatch(int handle, void* token);

  // Waits up to ms for messages or changes; an interrupted wait returns
  // early with nothing. Appends the waiting messages to messages and keeps
  // the changes for next_change. False when the wake channel failed.
  bool wait(int64_t ms, std::vector<uint64_t>& messages);
  // The next token with changes, in the order they arrived. False when none
  // is left.
  bool next_change(void*& token, unsigned& changes);

private:
  bool read_messages(std::vector<uint64_t>& messages);
  void read_changes();
  void add_change(void* token, unsigned changes);
  void add_change_for_handle(int handle, unsigned changes);

  int system_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::map<int, std::vector<void*>> tokens_of_handle_;
  // Changes gathered by the last wait; a forgotten entry has a null token.
  std::vector<std::pair<void*, unsigned>> changes_;
  std::map<void*, size_t> change_index_;
  size_t next_change_ = 0;
};

}  // namespace vexa
