#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_access.h"

namespace vexa_testing {

// One reported file access: the path and its vexa::file_access_kind.
struct access_record {
  std::string path;
  int kind;
  bool operator==(const access_record&) const = default;
};

void PrintTo(const access_record& r, std::ostream* out);

// Installs a reporter that collects every file access while it lives, and
// puts the one before it back at the end.
class access_recorder {
public:
  access_recorder();
  ~access_recorder();
  access_recorder(const access_recorder&) = delete;
  access_recorder& operator=(const access_recorder&) = delete;

  std::vector<access_record>& records() { return records_; }
  // Runs on every report, after it is collected and before the operation
  // touches the file system.
  void on_access(std::function<void(const access_record&)> action) { on_access_ = std::move(action); }

private:
  static void record(const char* path, size_t length, int kind);

  std::vector<access_record> records_;
  std::function<void(const access_record&)> on_access_;
  vexa::file_access_fn saved_;
};

}  // namespace vexa_testing
