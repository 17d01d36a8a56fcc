#pragma once

#include <cstddef>

#include "base/core/string_ref.h"

namespace vexa {

// What a file-system operation is about to do with a path.
enum file_access_kind : int {
  file_access_read = 0,     // opened for reading only
  file_access_write = 1,    // opened otherwise, created, changed or deleted
  file_access_inspect = 2,  // stat, list, search, resolve, change directory
  file_access_log = 4,      // the log's own file
};

using file_access_fn = void (*)(const char* path, size_t length, int kind);

// Points at the slot that holds the file-access reporter. In a program the
// slot is its own and empty; a plug-in's copy points at the host's slot.
extern file_access_fn* x_record_file_access;

// Reports path and kind to the installed reporter, if any, before the
// caller touches the file system.
void record_file_access(string_ref path, int kind);

}  // namespace vexa
