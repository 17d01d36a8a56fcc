#pragma once

#include <string>

#include "base/json/json.h"

// The members of a rule and of the tunnel state as the tunnel code reads
// and writes them.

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

inline quorjson::element number_value(long long value) {
  quorjson::element out;
  out.make_number() = value;
  return out;
}

inline quorjson::element text_value(const std::string& value) {
  quorjson::element out;
  out.make_string() = value;
  return out;
}

}  // namespace quor_port_forward
