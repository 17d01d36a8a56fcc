#include "keyboard_text.h"

#include <cstdio>

namespace vskr::x11 {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::u16string utf16_of(uint32_t code_point) {
  if (code_point == 0 || (code_point >= 0xD800 && code_point < 0xE000) || code_point > 0x10FFFF) return {};
  if (code_point < 0x10000) return std::u16string(1, static_cast<char16_t>(code_point));
  const uint32_t offset = code_point - 0x10000;
  return {static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

}  // namespace vskr::x11
