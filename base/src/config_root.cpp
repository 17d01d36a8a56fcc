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

// HOME as getenv finds it, or null. getenv compares every entry of the
// environment, and every settings lookup asks for the user root, so the
// slot where this thread found HOME last is looked at first. setenv,
// putenv and unsetenv put a new entry into HOME's slot, shift the entries
// down or replace the whole array, and never make a second HOME entry: an
// entry that still starts with "HOME=" in that slot of the same array is
// the one getenv would find. Its text is read anew, so a putenv buffer
// changed in place is followed too.
const char* home_value() {
  struct home_slot {
    char** environment = nullptr;
    size_t index = 0;
  };
  thread_local home_slot last;
  static constexpr char k_name[] = "HOME=";
  constexpr size_t k_name_length = sizeof k_name - 1;
  char** const environment = environ;
  if (environment && environment == last.environment) {
    const char* const entry = environment[last.index];
    size_t same = 0;
    while (entry && same < k_name_length && entry[same] == k_name[same]) ++same;
    if (same == k_name_length) return entry + k_name_length;
  }
  const char* const home = std::getenv("HOME");
  last = home_slot();
  for (size_t i = 0; home && environment && environment[i]; ++i) {
    if (environment[i] + k_name_length == home) {
      last = home_slot{environment, i};
      break;
    }
  }
  return home;
}

// HOME first; without it the passwd entry, since a shared folder such as
// /tmp would let other users plant or read the store. With neither there is
// no user root: the path below can never be created, so writes fail and
// reads find nothing.
void append_home_folder(std::string& out) {
  if (const char* home = home_value(); home && *home) {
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
