#include "plugin_packer.h"

#include "../../src/plugin-host/plugin_keys_hook.h"
#include "testing/support.h"

namespace quor_lumvar_testing {

namespace {

const plugin_keys* active_keys = nullptr;

}  // namespace

std::string build_package(const std::map<std::string, std::string>& header, const std::vector<package_file>& files,
                          const vexa_testing::signing_key& key, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> contents;
  for (const package_file& file : files) contents.emplace_back(file.name, vexa_testing::read_file(file.path));
  const std::string payload = lzma_alone(minitar(folder, contents));
  return vexa_testing::signed_kv_file(header, &payload, key);
}

plugin_keys::plugin_keys(std::string release_blob, std::string development_blob)
    : previous_(active_keys), release_(std::move(release_blob)), development_(std::move(development_blob)) {
  active_keys = this;
}

plugin_keys::~plugin_keys() { active_keys = previous_; }

const std::string* current_plugin_key(bool development) {
  if (!active_keys) return nullptr;
  return development ? &active_keys->development_ : &active_keys->release_;
}

}  // namespace quor_lumvar_testing

namespace quor_lumvar::test_hooks {

const std::string* replaced_plugin_key(bool development) {
  return quor_lumvar_testing::current_plugin_key(development);
}

}  // namespace quor_lumvar::test_hooks
