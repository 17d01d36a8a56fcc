#pragma once

#include <cstdint>

#include "base/core/string_ref.h"

namespace vexa {

// A file mapped shared into memory.
struct _mmap {
  int32_t fd;
  int32_t length;
  void* address;
};

// Maps the file at path. flags are open flags: O_RDONLY maps the file's
// size read-only; otherwise (write-only is widened to read-write) the file,
// created with 0644 when missing, is extended to length (4 MiB for -1) and
// mapped read-write. Files of 2 GiB or more cannot be mapped. Throws
// vexa::exception "_mmap_open" on failure.
_mmap* mmap_open(cstring_ref path, int flags, int32_t length);
// Unmaps, truncates the file to the mapped length, closes it and frees the
// record; failures are ignored.
void mmap_close(_mmap* file);

}  // namespace vexa
