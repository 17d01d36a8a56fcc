#pragma once

#include <string>

#include "base/json/json.h"

// The members of a rule as the tunnel code reads them.

namespace quor_port_forward {

// The text at key (a path); empty when absent or no text, *found telling
// which.
inline std::string text_at(const quorjson::element& object, const char* key, bool* found = nullptr) {
  const quorjson::element* value = object.c_get(key);
  bool is_text = false;
  std::string text = value ? value->to_stdstring(&is_text) : "";
  if (found) *found = is_text;
  return text;
}

// The number at key, or none when absent or no number.
inline const long long* number_at(const quorjson::element& object, const char* key) {
  const quorjson::element* value = object.c_get(key);
  return value ? value->c_number() : nullptr;
}

}  // namespace quor_port_forward
