#pragma once

#include <cstdint>
#include <string>

// Small conversions of the keyboard's log lines and lookups.

namespace vskr::x11 {

// Lower-case hexadecimal digits without a prefix.
std::string hex(uint64_t value);

// The UTF-16 form of a code point; empty for 0, a surrogate or a value
// past U+10FFFF.
std::u16string utf16_of(uint32_t code_point);

}  // namespace vskr::x11
