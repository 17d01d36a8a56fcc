#include "testing/file_sets.h"

#include "testing/support.h"

namespace vexa_testing {

namespace {

void put_string(std::string& out, const std::string& text) {
  out += u32_bytes(static_cast<uint32_t>(text.size()));
  out += text;
}

}  // namespace

std::string u32_bytes(uint32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}

std::string minitar(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  put_string(out, folder);
  out += u32_bytes(static_cast<uint32_t>(files.size()));
  for (const auto& [name, content] : files) {
    put_string(out, name);
    put_string(out, content);
  }
  return out;
}

std::string lzma_alone(const std::string& data) {
  std::string packed = run_tool("xz --format=lzma --stdout", data);
  packed.replace(5, 8, u32_bytes(static_cast<uint32_t>(data.size())) + u32_bytes(0));
  return packed;
}

}  // namespace vexa_testing
