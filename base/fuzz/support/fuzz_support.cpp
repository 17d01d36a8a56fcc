#include "fuzz_support/fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "../../../src/config/config_roots_hook.h"
#include "../../../../flags/src/system_resolver_hook.h"
#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/log/errlog.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"

namespace fuzz_support {
namespace {

struct folders {
  std::string root;
  std::string user;     // ends in "/"
  std::string machine;  // ends in "/"
};

folders* g_folders = nullptr;

// Log lines are made in full and then dropped on the thread that logs
// them: a line handed to the writer thread would be freed there during a
// later input, and libFuzzer takes every input whose allocations and frees
// do not match for a possible leak and checks it, which is slow.
int drop_line(const char*, int) { return 0; }

void remove_private_folder() {
  if (!g_folders) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_folders->root, ignored);
}

folders* make_folders() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quor_fuzz.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("fuzz support: mkdtemp");
    std::abort();
  }
  auto* made = new folders{pattern, pattern + "/store/user/", pattern + "/store/machine/"};
  for (const std::string& sub : {made->root + "/home", made->root + "/run", made->root + "/tmp", made->user,
                                 made->machine})
    std::filesystem::create_directories(sub);
  std::atexit(remove_private_folder);
  return made;
}

}  // namespace

const std::string& private_folder() { return g_folders->root; }

void clear_store() {
  for (const std::string* root : {&g_folders->user, &g_folders->machine}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(*root, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::vector<netbuf> deliveries(const uint8_t* data, size_t size) {
  std::vector<netbuf> pieces;
  const char* bytes = reinterpret_cast<const char*>(data);
  if (size == 0 || size % 2) {
    pieces.push_back(netbuf::from_string(std::string(bytes, size)));
    return pieces;
  }
  size_t step = size / 2;
  for (size_t at = 0; at < size;) {
    step = (step * 7 + 3) % 64 + 1;
    const size_t length = std::min(step, size - at);
    pieces.push_back(netbuf::from_string(std::string(bytes + at, length)));
    at += length;
  }
  return pieces;
}

std::vector<netbuf> length_prefixed_messages(const uint8_t* data, size_t size) {
  std::vector<netbuf> out;
  size_t at = 0;
  while (at < size) {
    size_t length = data[at];
    if (at + 1 < size) length |= static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (at > size) at = size;
    if (length > size - at) length = size - at;
    out.push_back(netbuf::from_string(std::string(reinterpret_cast<const char*>(data) + at, length)));
    at += length;
  }
  return out;
}

}  // namespace fuzz_support

// The configuration store's roots are the run's folders.
namespace xstd::test_hooks {

const std::string* redirected_config_root(StorageLocation location) {
  if (!fuzz_support::g_folders) return nullptr;
  return location == storage_machine ? &fuzz_support::g_folders->machine : &fuzz_support::g_folders->user;
}

}  // namespace xstd::test_hooks

// The flag system keeps its values in memory, as in the tests.
flag::init_item_api_v1* flag::test_hooks::system_resolver() {
  init_item_api_v1* in_memory = create_api(create_cgi());
  product_flags::init_flags(in_memory);
  return in_memory;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::g_folders = fuzz_support::make_folders();
  const std::string& root = fuzz_support::g_folders->root;
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  vexa::init::install_api();
  vexa::errlog::set_log_filter(&fuzz_support::drop_line);
  static const xstd::init* companion = new xstd::init;  // never released, as in a program
  (void)companion;
  return 0;
}
