#include "base/files/kv_file.h"

#include <fcntl.h>

#include <vector>

#include "base/core/exception.h"
#include "base/files/mapped_file.h"
#include "base/text/text.h"

namespace vexa {

namespace {

// The file's bytes, read through a mapping that is gone again on return.
std::string read_mapped(const std::string& path) {
  _mmap* file = mmap_open(path, O_RDONLY, 0);
  std::string bytes(static_cast<const char*>(file->address), static_cast<size_t>(file->length));
  mmap_close(file);
  return bytes;
}

}  // namespace

void kv_load_content(const std::string& text, kv_map& map, std::string* content) {
  parse_map(map, text);
  if (content == nullptr) return;
  const size_t nul = text.find('\0');
  if (nul == std::string::npos) throw exception::function("kv_load_content");
  content->assign(text, nul + 1);
}

void kv_load_file(const std::string& path, kv_map& map, std::string* content) {
  kv_load_content(read_mapped(path), map, content);
}

void kvs_load_file(const std::string& path, kvs_map& sections) {
  std::vector<std::string> lines;
  get_lines(read_mapped(path), lines);
  parse_map_2(sections, lines);
}

int kv_verify_get_key(const kv_map& map) {
  const auto key = map.find("signature_key");
  return key != map.end() && key->second == "development" ? 1 : 0;
}

}  // namespace vexa
