#pragma once

#include <exception>
#include <string>

#include "base/exception.h"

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

}  // namespace quor_lumvar
