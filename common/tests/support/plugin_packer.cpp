#include "plugin_packer.h"

#include <cstdint>

#include "../../src/plugin_keys_hook.h"
#include "testing/support.h"

namespace quor_lumvar_testing {

namespace {

const plugin_keys* active_keys = nullptr;

void put_u32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_string(std::string& out, const std::string& text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

}  // namespace

std::string minitar(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  put_string(out, folder);
  put_u32(out, static_cast<uint32_t>(files.size()));
  for (const auto& [name, content] : files) {
    put_string(out, name);
    put_string(out, content);
  }
  return out;
}

std::string lzma_alone(const std::string& data) {
  std::string packed = vexa_testing::run_tool("xz --format=lzma --stdout", data);
  std::string size;
  put_u32(size, static_cast<uint32_t>(data.size()));
  put_u32(size, 0);
  packed.replace(5, 8, size);
  return packed;
}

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
