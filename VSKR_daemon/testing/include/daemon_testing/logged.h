#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/log_catcher.h"
#include "testing/support.h"

namespace daemon_testing {

// Whether log has caught line, whole, by now.
inline bool has_logged(const vexa_testing::log_catcher& log, const std::string& line) {
  const std::vector<std::string> lines = log.snapshot();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True once log has caught line, whole, within bound: by default the
// generous one of vexa_testing::eventually, for a line that nothing else
// signals.
inline bool eventually_logged(const vexa_testing::log_catcher& log, const std::string& line,
                              std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return vexa_testing::eventually([&] { return has_logged(log, line); }, bound);
}

}  // namespace daemon_testing
