// The roots of the configuration store, apart from the store itself: code
// that only needs the user's folder (the private run-time folder, and with
// it the crash path) does not carry the store and its secret service.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/config_store.h"
#include "config_roots_hook.h"

namespace xstd {
namespace {

// HOME first; without it the passwd entry, since a shared folder such as
// /tmp would let other users plant or read the store. With neither there is
// no user root: the path below can never be created, so writes fail and
// reads find nothing.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::string buffer(16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return "/dev/null";
}

}  // namespace

std::string get_config_dir_ex(StorageLocation location) {
  if (test_hooks::redirected_config_root) {
    if (const std::string* root = test_hooks::redirected_config_root(location)) return *root;
  }
  if (location == storage_machine) return "/etc/quoronline/";
  std::string home = home_folder();
  if (home.back() != '/') home += '/';
  return home + ".quoronline/";
}

}  // namespace xstd
