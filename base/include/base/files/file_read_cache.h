#pragma once

#include <string>

namespace vexa {

// Reads of small files that callers repeat many times, such as the
// configuration store's value files, most of them of keys nobody set.
//
// A file's content, or its absence, is kept after the first read and
// forgotten as soon as the kernel reports a change to the file or to any
// folder on its path. The kernel queues that report within the very write,
// rename or delete that makes the change, and every read takes the queue
// first (reads of one moment: its first read, see small_file_reads), so a
// read never answers what the disk held before it began, whichever process
// changed it. Paths the kernel cannot watch (no watches left, a
// relative path, "." or ".." pieces) are read from the disk every time.
// Changes through another hard link of a file, or through a shared memory
// mapping, are not seen: keep such files out of it.
//
// Any thread may read; a forked child starts a cache of its own.

// The whole content of the file at path; empty when it is missing or cannot
// be read, and what was read when reading fails half-way.
std::string read_small_file_cached(const std::string& path);

// The same, always from the disk.
std::string read_small_file(const std::string& path);

// Cached reads of several files as of one moment, such as the files one
// settings lookup reads: only the first read takes the queue of change
// reports, so every read answers at least what the disk held when the
// first one began. Made anew for each such moment; code that reads back
// what it wrote uses a new one after the write.
class small_file_reads {
public:
  // As read_small_file_cached.
  std::string read(const std::string& path);

private:
  bool changes_taken_ = false;
};

}  // namespace vexa
