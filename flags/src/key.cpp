#include "flags/key.h"

namespace flag::impl {

std::string desc_to_key(const std::string& description) {
  std::string key;
  key.reserve(description.size());
  bool last_copied = false;
  for (char c : description) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key += c;
      last_copied = true;
    } else if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
      last_copied = true;
    } else {
      if (last_copied)
        key += '_';
      last_copied = false;
    }
  }
  if (!key.empty() && key.back() == '_')
    key.pop_back();
  return key;
}

}  // namespace flag::impl
