#pragma once

#include <cstddef>
#include <string>

#include "testing/log_catcher.h"

// Looks for a text in the lines a catcher holds so far.

namespace talk_fakes {

inline size_t count_logged(const vexa_testing::log_catcher& logs, const std::string& text) {
  size_t found = 0;
  for (const std::string& line : logs.snapshot()) found += line.find(text) != std::string::npos;
  return found;
}

inline bool logged(const vexa_testing::log_catcher& logs, const std::string& text) {
  return count_logged(logs, text) > 0;
}

}  // namespace talk_fakes
