#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/net-buffers/netbuf.h"

namespace ft {

// Every open of a file by the plug-in passes the process-wide registry:
// a path open for writing has no other user, a path open for reading no
// writer. True when the open is allowed (and noted); an empty path is
// allowed and not noted.
bool register_open(bool writing, const std::string& path);
// Ends a noted open; path is cleared, so a second call does nothing.
void unregister_open(bool writing, std::string& path);

// An open file of the plug-in: noted in the registry and locked with a
// POSIX record lock over the whole file (a read lock for reading, a write
// lock otherwise), so that other transfers, the file manager and other
// processes that honour the locks keep away while it is open. Only a
// regular file is opened, for any mode but reading only one of this user,
// never through a link at the last component; a file opened for writing is
// emptied only once it is locked.
class file {
public:
  // The modes: 0 read, 1 write from empty (created when missing), 2 append
  // (created when missing), 3 read and write, 4 read and write (created
  // when missing), 5 write a new file that only this user may read (fails
  // when the name is taken).
  enum mode : int32_t { k_read = 0, k_write = 1, k_append = 2, k_update = 3, k_update_create = 4, k_create = 5 };

  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // Closes what holder held, then opens path into it. False with error set
  // ("File is locked" when the registry refuses, "File cannot be locked"
  // when another process holds a lock, else the failing call's text), and
  // holder empty, when the file cannot be had.
  static bool open(std::unique_ptr<file>& holder, const std::string& path, int32_t mode, std::string* error = nullptr);
  // The length of the open file, 0 when holder is empty. Throws
  // vexa::exception when the file cannot be asked.
  static int64_t size(const std::unique_ptr<file>& holder);
  // Appends up to max bytes from the read position to out; true when at
  // least one byte came. Throws vexa::exception on a read error.
  static bool read_chunk(const std::unique_ptr<file>& holder, netbuf& out, int32_t max);

  int descriptor() const { return descriptor_; }
  const std::string& path() const { return path_; }

private:
  file(std::string path, int32_t mode) : path_(std::move(path)), mode_(mode) {}

  std::string path_;
  const int32_t mode_;
  int descriptor_ = -1;
};

// Deletes a file that nobody in this process holds and no other process
// has locked; throws vexa::exception "file locked" when it is in use (or
// is not a regular file of this user), the delete's error when that fails.
// A path with nothing there is no error.
void delete_locked_file(const std::string& path);

}  // namespace ft
