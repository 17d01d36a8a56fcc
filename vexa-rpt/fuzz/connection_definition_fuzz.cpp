// The connection definition text a relay sends ("grid_conf=..&user_conf=..
// &grid_id=..&cp_protocol=.."), made into a definition in the user's
// configuration store as a connect does. Whatever the names, everything
// stored stays inside the store's grid folder.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/text/url.h"
#include "fuzz_support/fuzz_support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.front() == ' ' || name.back() == '.' || name.back() == ' ')
    return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ' ') return false;
  return true;
}

// Every entry of the store's roots lies below "Grid".
void check_store() {
  const std::filesystem::path store = std::filesystem::path(fuzz_support::private_folder()) / "store";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
    const std::filesystem::path relative = entry.path().lexically_relative(store);
    auto part = relative.begin();
    if (part == relative.end()) continue;
    const std::string root = (part++)->string();
    if (part == relative.end()) continue;
    if (root != "user" || (part++)->string() != "Grid") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> definition = vexa::cgi_parse_param(text, '&', '=');
  {
    const vexa::connection_def made(definition, xstd::storage_user);
    if (!safe_name(made.grid_conf())) std::abort();
    (void)made.exists();
    try {
      (void)made.get_user_conf();
    } catch (const vexa::exception&) {
    }
    (void)made.get_grid_setting("grid_id");
  }
  check_store();
  fuzz_support::clear_store();
  return 0;
}
