#pragma once

#include <initializer_list>
#include <string>

#include "base/log/errlog.h"
#include "base/log/fmt.h"

namespace vexa {

// The update run's log channels.
inline const errlog& upgrade_log() {
  static const errlog log("upgrade");
  return log;
}
inline const errlog& program_log() {
  static const errlog log("upgrade_impl");
  return log;
}

// A log line from its template and arguments.
inline std::string upgrade_line(const char* text, std::initializer_list<std::string> arguments) {
  fmt f(text);
  for (const std::string& argument : arguments) f.add(argument);
  return f.str();
}

}  // namespace vexa
