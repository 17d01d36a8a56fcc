#pragma once

#include <string>
#include <vector>

namespace vexa_testing {

// Holds back every log line of the process while it lives and collects
// them, or only those that start with one of the given prefixes. Lines
// are collected on the thread that logs them, under a lock; read lines
// once the logging threads are done, and snapshot while they may still log.
class log_catcher {
public:
  explicit log_catcher(std::vector<std::string> prefixes = {});
  ~log_catcher();
  log_catcher(const log_catcher&) = delete;
  log_catcher& operator=(const log_catcher&) = delete;

  // A copy of the lines caught so far, taken under the collecting lock.
  std::vector<std::string> snapshot() const;

  std::vector<std::string> lines;

private:
  static int keep(const char* text, int length);

  std::vector<std::string> prefixes_;
};

}  // namespace vexa_testing
