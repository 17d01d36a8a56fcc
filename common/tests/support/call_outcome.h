#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/fut.h"
#include "base/json.h"

// A json text read into an element.
inline quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// The value of a call as json text, or "failed: <description>", once it
// completed; "pending" when it did not within 30 seconds.
inline std::string outcome(const vexa::fut<quorjson::element>& f) {
  for (int i = 0; i < 3000 && f.status() == vexa::fut_pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (f.status() == vexa::fut_pending) return "pending";
  if (const vexa::exception* e = f.exception()) return "failed: " + e->description();
  return f.get().to_javascript();
}
