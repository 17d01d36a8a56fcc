#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/net-buffers/netbuf.h"

// What a receiving run remembers of the files it placed in a folder while
// synchronising, and how it compares an existing target with the file the
// sender announces.
namespace ft_impl {

// The current file of a receiving run, as the records and the placing of
// part files see it; the run owns it.
struct received_file {
  // The run's destination folder + "/" + the file's relative name.
  std::string target_path;
  // The rest of the file's header as the sender wrote it: from the back the
  // size (unsigned), the modification time (seconds since 1970), a third
  // time and the flags (bit 0: a folder).
  netbuf header;
  // Where an existing target was moved aside to, when it was.
  std::string kept_old_path;
  // The permissions the placed file gets; -1 for those of a new file of the
  // process as they stand at the placing. A run takes them once, at its
  // start: asking the umask costs a read of /proc.
  int32_t placed_mode = -1;
};

// The hidden record file of the target's folder.
std::string sync_file_path(const std::string& target);
// The records of a record file by file name. A file that cannot be opened,
// or is larger than 16 MiB, gives none; a damaged one throws
// vexa::exception.
std::map<std::string, netbuf> read_sync_file(const std::string& path);
// The record of the file's target in its folder; empty when there is none
// or the record file cannot be read.
netbuf sync_record_for(const received_file& file);
// Records the file's header for its target, its third value as 0 (the
// mark of a file that a synchronisation placed). The record file is written
// whole under a new name and renamed over the old, so that a reader never
// sees half of it; failures are logged and otherwise dropped.
void write_sync_record(const received_file& file);
// 1 when nothing is at the target path, 2 when something is.
int32_t target_exists_code(const received_file& file);
// How an existing target relates to the announced file: 0 the same size,
// kind and time (its size is added to progress), 1 nothing there or
// unchanged since it was last received here, 2 changed here since (or
// never received here). same_size_and_kind says whether the caller should
// compare the contents.
int32_t CheckSyncFileStatus(const received_file& file, bool& same_size_and_kind, uint64_t& progress);

// The header's values, taken from a copy; throws the packet codec's
// vexa::exception when the header is short.
struct header_values {
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t third = 0;
  int64_t flags = 0;
  bool is_folder() const { return (flags & 1) != 0; }
};
header_values read_header_values(const netbuf& header);
// The size alone, which every header has.
uint64_t read_header_size(const netbuf& header);

}  // namespace ft_impl
