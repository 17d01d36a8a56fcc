#pragma once

#include <string>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"

// Arguments written as JSON text, and handler replies read back as text,
// for the file-manager and audit tests.
namespace json_replies {

inline quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::parse(e, text);
  return e;
}

// Waits (generously bounded) for the reply; its text, or "error: " and the
// failure's text.
inline std::string outcome(const vexa::fut<quorjson::element>& reply) {
  if (!reply.wait(60000, true)) return "timed out";
  if (const vexa::exception* failure = reply.exception()) return "error: " + failure->description();
  return reply.get().to_javascript();
}

}  // namespace json_replies
