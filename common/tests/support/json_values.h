#pragma once

#include <string>

#include "base/json/json.h"

// Json values for tests, written the short way.

// A json text read into an element.
inline quorjson::element parsed(const std::string& json) {
  quorjson::element e;
  quorjson::element::parse_json(e, json.data(), static_cast<int32_t>(json.size()));
  return e;
}

// A string element.
inline quorjson::element text(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}
