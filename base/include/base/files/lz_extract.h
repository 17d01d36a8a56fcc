#pragma once

#include <set>
#include <string>

#include "base/core/object.h"
#include "base/files/lock_file.h"
#include "base/net-buffers/netbuf.h"

// File sets packed as one "minitar" archive, usually LZMA-packed once more,
// unpacked into a folder.
//
// LZ-packed data is the 13-byte header of the LZMA-alone format (properties
// byte, dictionary size, unpacked size as 64 bits of which only the low 32
// count) followed by the LZMA stream; decoding stops at the unpacked size,
// so an end marker after it is no error.
//
// A minitar archive is, all numbers 32-bit little-endian: the folder name
// (a length and its bytes), the file count (at most 8192), then for each
// file its name, its size and its bytes. Bytes after the last file are
// ignored. A name that is "." or holds ".." or a NUL byte is refused; other
// names are taken below the target folder ("/" runs collapse, "." parts
// are skipped), and nothing is created or written through a symbolic link,
// so no file of an archive can land outside its folder.
//
// Every failure is a vexa::exception "Error in vexa-lz-pack:<line>:<name>"
// with the names "check" (a length above the limit or past the data),
// "extract_lz_buffer", "check_path", "extract_tar_files" and
// "save_single_file"; file-system failures pass as the file functions
// raise them. A failed extraction removes the files it wrote and the
// folders it made below its target, and adds nothing to the caller's set.

namespace vexa {

// Every length, size and unpacked size read is at most this.
extern const int g_extract_lz_buffer_max_size;

// Replaces out with the unpacked bytes of packed.
void extract_lz_buffer(const netbuf& packed, netbuf& out);

// Writes the archive's files below destination + "/" + its folder name +
// suffix (an empty destination: the folder name, which must then not be
// absolute; an empty folder name: the destination). With lock given, the
// target is locked with vexa::lock_directory, which may settle on a
// numbered variant of the name, and the lock is handed to *lock at once;
// otherwise the folder is created when missing. The destination is taken as
// the caller gives it; the folders below it, the target among them, are
// opened without following a link, so a link standing in for one of them
// is refused (passed over for another name when locking). On success each written
// path is added to extracted when given. Every file is made 0755.
void extract_tar_files(const std::string& destination, const netbuf& archive, std::set<std::string>* extracted,
                       object<lock_directory>* lock, const std::string& suffix);

// extract_lz_buffer, then extract_tar_files of the result.
void extract_lz_files(const std::string& destination, const netbuf& packed, std::set<std::string>* extracted,
                      object<lock_directory>* lock, const std::string& suffix);
// The same over bytes that are not copied. Returns true when it FAILED
// (every exception is caught), false on success.
bool extract_lz_files(const std::string& destination, const std::string& packed, std::set<std::string>* extracted,
                      object<lock_directory>* lock, const std::string& suffix);

// Extraction into a locked folder, tried once more into the folder name
// followed by "_" and 8 random hex digits when the first attempt fails.
// Returns the lock of the folder written, or an empty handle when both
// attempts failed.
object<lock_directory> extract_lz_files_ex(const std::string& destination, const netbuf& packed,
                                           std::set<std::string>* extracted);
object<lock_directory> extract_lz_files_ex(const std::string& destination, const std::string& packed,
                                           std::set<std::string>* extracted);

}  // namespace vexa
