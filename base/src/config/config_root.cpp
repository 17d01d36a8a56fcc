// The roots of the configuration store, apart from the store itself: code
// that only needs the user's folder (the private run-time folder, and with
// it the crash path) does not carry the store and its secret service.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/config/config_store.h"
#include "config_roots_hook.h"

namespace xstd {
namespace {

// HOME first; without it the passwd entry, since a shared folder such as
// /tmp would let other users plant or read the store. With neither there is
// no user root: the path below can never be created, so writes fail and
// reads find nothing.
void append_home_folder(std::string& out) {
  if (const char* home = std::getenv("HOME"); home && *home) {
    out += home;
    return;
  }
  std::string buffer(16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    out += found->pw_dir;
    return;
  }
  out += "/dev/null";
}

}  // namespace

void append_config_dir_ex(StorageLocation location, std::string& out) {
  if (test_hooks::redirected_config_root) {
    if (const std::string* root = test_hooks::redirected_config_root(location)) {
      out += *root;
      return;
    }
  }
  if (location == storage_machine) {
    out += "/etc/quoronline/";
    return;
  }
  append_home_folder(out);
  if (out.back() != '/') out += '/';
  out += ".quoronline/";
}

std::string get_config_dir_ex(StorageLocation location) {
  std::string root;
  append_config_dir_ex(location, root);
  return root;
}

}  // namespace xstd
