#pragma once

// What the desktop bundle's launchers share: finding their own folder and
// becoming what an entry of the bundle makes of the process. Each exit
// status names the step that failed:
//   1  the own executable's path cannot be read
//   2  that path cannot be resolved to a real path
//   3  the real path holds no "/"
//   5  the bundle cannot be loaded ("cannot open library error ...")
//   6  the bundle has no entry ("cannot load symbol ..., error ...")

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bundle_launch {

// The folder of the executable really run, or the failing step's status.
// The kernel names that file, so a symbolic link to a launcher finds the
// bundle beside the file it points to.
inline int own_folder(std::string& folder) {
  static char own[65535];
  const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own);
  if (length < 0 || static_cast<size_t>(length) >= sizeof own) return 1;
  own[length] = '\0';
  char own_real[PATH_MAX];
  if (!::realpath(own, own_real)) return 2;
  const char* slash = std::strrchr(own_real, '/');
  if (!slash) return 3;
  folder.assign(own_real, slash - own_real);
  return 0;
}

// Loads bundle and runs its entry, whose result is the status.
inline int run_entry(const char* bundle, const char* entry_name) {
  // Lazy binding: what the bundle imports is bound on first call, so a
  // symbol the process never calls cannot keep it from starting.
  void* handle = ::dlopen(bundle, RTLD_LAZY);
  if (!handle) {
    std::printf("cannot open library error %s\n", ::dlerror());
    return 5;
  }
  ::dlerror();
  void* entry = ::dlsym(handle, entry_name);
  const char* error = ::dlerror();
  // An entry defined at the address 0 has no loader message, and calling it
  // would crash: it counts as missing.
  if (!entry) {
    std::printf("cannot load symbol %s, error %s\n", entry_name, error ? error : "the symbol's address is 0");
    return 6;
  }
  return reinterpret_cast<int (*)()>(entry)();
}

}  // namespace bundle_launch
