#pragma once

#include <string>

namespace flag::impl {

// The storage key of a flag description: letters and digits are kept (letters
// in lower case), every run of other bytes becomes one "_", never a leading
// one, and a trailing "_" is dropped. Keys hold only a-z, 0-9 and "_".
std::string desc_to_key(const std::string& description);

}  // namespace flag::impl
