#include "page_pack.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/core/exception.h"
#include "base/files/lz_extract.h"

namespace page_pack {

namespace {

constexpr size_t k_max_files = 8192;

void put_u32(std::string& out, size_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

void put_string(std::string& out, const std::string& text) {
  if (text.size() > static_cast<size_t>(vexa::g_extract_lz_buffer_max_size)) {
    throw vexa::exception("page_pack: too long for the archive: " + text.substr(0, 64));
  }
  put_u32(out, text.size());
  out += text;
}

void check_name(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
    throw vexa::exception("page_pack: name the archive cannot hold: " + name);
  }
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vexa::exception("page_pack: cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string minitar(const std::string& folder, const file_list& files) {
  check_name(folder);
  if (files.size() > k_max_files) throw vexa::exception("page_pack: more than 8192 files");
  std::string out;
  put_string(out, folder);
  put_u32(out, files.size());
  for (const auto& [name, bytes] : files) {
    check_name(name);
    put_string(out, name);
    put_string(out, bytes);
  }
  return out;
}

file_list read_tree(const std::string& root, const std::set<std::string>& skip) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(root, error)) throw vexa::exception("page_pack: no folder " + root);
  file_list files;
  fs::recursive_directory_iterator it(root, error);
  if (error) throw vexa::exception("page_pack: cannot list " + root);
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw vexa::exception("page_pack: cannot list " + root);
    const fs::path relative = it->path().lexically_relative(root);
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      if (it.depth() == 0 && skip.count(relative.string())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) throw vexa::exception("page_pack: not a plain file: " + it->path().string());
    files.emplace_back(relative.generic_string(), read_bytes(it->path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace page_pack
