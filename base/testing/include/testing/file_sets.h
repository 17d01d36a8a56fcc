#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// File sets as the product packs them, written by tests. LZMA comes from
// the xz command, not from the code under test.

namespace vexa_testing {

// A minitar archive: the folder name, the file count, then name, size and
// bytes of each file; numbers 32-bit little-endian, strings length-prefixed.
std::string minitar(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files);

// data packed by `xz --format=lzma`, whose header announces an unknown size
// and whose stream ends with an end marker; bytes 5 to 12 of the header are
// then set to the real size (high half 0), as the product's reader takes it.
std::string lzma_alone(const std::string& data);

// value as 4 little-endian bytes.
std::string u32_bytes(uint32_t value);

}  // namespace vexa_testing
