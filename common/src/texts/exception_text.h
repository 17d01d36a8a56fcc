#pragma once

#include <exception>
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"

namespace quor_lumvar {

// The description of the system's own exception held by error, or
// otherwise for one of another kind, which carries no text we can show.
inline std::string exception_text(const std::exception_ptr& error, const std::string& otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const vexa::exception& e) {
    return e.description();
  } catch (...) {
  }
  return otherwise;
}

// "bug in common: TEXT line: N" for an exception that escaped plug-in code.
inline void log_bug(const vexa::errlog& log, int line, const std::exception_ptr& error) {
  const std::string text = exception_text(error, "");
  if (text.empty()) {
    log.log(vexa::fmt("bug in common: NA line: %1%").add(std::to_string(line)).str());
  } else {
    log.log(vexa::fmt("bug in common: %2% line: %1%").add(std::to_string(line)).add(text).str());
  }
}

}  // namespace quor_lumvar
