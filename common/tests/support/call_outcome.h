#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "json_values.h"

// The value of a call as json text, or "failed: <description>", once it
// completed; "pending" when it did not within 30 seconds.
inline std::string outcome(const vexa::fut<quorjson::element>& f) {
  for (int i = 0; i < 3000 && f.status() == vexa::fut_pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (f.status() == vexa::fut_pending) return "pending";
  if (const vexa::exception* e = f.exception()) return "failed: " + e->description();
  return f.get().to_javascript();
}
