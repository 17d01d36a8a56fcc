// vskr_daemon: the executable of the daemon. The daemon's code lives in the
// desktop bundle beside this program; it only loads the bundle and becomes
// what the bundle's entry makes of it. It reads no arguments: the entry
// takes the process's command line for itself.
//
// Exit status: the entry's result, or the step that failed:
//   1  the own executable's path cannot be read
//   2  that path cannot be resolved to a real path
//   3  the real path holds no "/"
//   5  the bundle cannot be loaded ("cannot open library error ...")
//   6  the bundle has no entry ("cannot load symbol ..., error ...")
// A missing bundle is found by the loader (5).

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char k_entry[] = "VSKRDaemon";

using entry_function = int (*)();

}  // namespace

int main() {
  // The kernel names the file that was really executed, so a symbolic link
  // to the launcher finds the bundle beside the file it points to.
  static char own[65535];
  const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own);
  if (length < 0 || static_cast<size_t>(length) >= sizeof own) return 1;
  own[length] = '\0';

  char own_real[PATH_MAX];
  if (!::realpath(own, own_real)) return 2;
  const char* slash = std::strrchr(own_real, '/');
  if (!slash) return 3;

  // Not resolved again: the loader follows a link in the bundle's place.
  const std::string bundle = std::string(own_real, slash - own_real) + "/vskr_desktop.so";
  // Lazy binding: what the bundle imports is bound on first call, so a
  // symbol the daemon never calls cannot keep it from starting.
  void* handle = ::dlopen(bundle.c_str(), RTLD_LAZY);
  if (!handle) {
    std::printf("cannot open library error %s\n", ::dlerror());
    return 5;
  }
  ::dlerror();
  void* entry = ::dlsym(handle, k_entry);
  const char* error = ::dlerror();
  // An entry defined at the address 0 has no loader message, and calling it
  // would crash: it counts as missing.
  if (!entry) {
    std::printf("cannot load symbol %s, error %s\n", k_entry, error ? error : "the symbol's address is 0");
    return 6;
  }
  return reinterpret_cast<entry_function>(entry)();
}
