#include "base/log/dbg_id.h"

namespace vexa {

std::string fmt_dbg_id(const std::string& prefix, const std::string& class_tag, int64_t number) {
  std::string id = prefix;
  if (!id.empty()) id.back() = '.';
  id += class_tag;
  id += '.';
  id += int64_to_string(number);
  id += ' ';
  return id;
}

std::string int64_to_string(int64_t value) { return std::to_string(value); }

}  // namespace vexa
