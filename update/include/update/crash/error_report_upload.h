#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vexa {

// The caller's side of an error report upload: a record of functions that
// the upload calls from its own task (and that may be freed once told
// cleanup).
struct error_reporting_cb {
  enum reporting_state {
    connecting = 0,
    requesting_remote = 1,
    requesting_local = 3,
    checking_local = 4,
    running_upload = 5,
    done = 6,
    cleanup = 8,
  };

  uint64_t reserved = 0;
  // True while the upload loop runs; whoever clears it ends the loop.
  std::atomic<bool> running{false};
  // Told every state change; for requesting_local (has the user answered
  // yes or no?) and checking_local (has the user not cancelled?) its
  // result is the answer.
  bool (*set_state)(error_reporting_cb* record, int state) = nullptr;
  // Upload progress in per mille, 10 to 1000.
  void (*set_progress)(error_reporting_cb* record, int per_mille) = nullptr;
  // Text added to the summary; may be null.
  std::string (*extra_info)(error_reporting_cb* record) = nullptr;
  // The options the server sends; may be null.
  void (*options)(error_reporting_cb* record, const std::map<std::string, std::string>& options) = nullptr;
};

using error_reporting_cb_source = error_reporting_cb* (*)();

// What the upload mode trusts its state file to name.
struct error_report_bounds {
  // The state file must lie inside this folder, be a regular file of the
  // user's own and no link; its "folder" must be the state file's folder.
  std::string runtime_folder;
  // The state file's "connect" must be this target; when it is empty, a
  // target that known accepts.
  std::string connect;
  // The pause after reading the state file and after a failure, which lets
  // a crashed program finish writing and a message be read.
  int settle_ms = 1000;
  std::function<bool(const std::string&)> known;
};

// The upload mode: with "--upload-error-report" and a state file path at
// position 1 or later, uploads the crash files the state file names (or
// declines or abandons, logging why) and returns true; without them false.
// bounds come from the program's private run-time folder and configured
// grid.
bool error_reporting_check(error_reporting_cb_source source, const std::vector<std::string>& args);
bool error_reporting_check(error_reporting_cb_source source, const std::vector<std::string>& args,
                           const error_report_bounds& bounds);

// The grid target of the program's configured grid, as arming gives it to
// the state file; empty when there is none or the configuration has not
// been read.
std::string configured_error_report_target();
// Whether target is the address of a grid configuration the user or the
// machine keeps.
bool stored_grid_target(const std::string& target);

}  // namespace vexa
