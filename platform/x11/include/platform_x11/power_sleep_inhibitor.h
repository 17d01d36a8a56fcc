#pragma once

#include <cstdint>
#include <string>

// Keeping the system from sleeping: a "sleep" inhibitor lock of logind,
// asked for on the system bus. logind keeps the lock while the descriptor
// it hands out stays open.

namespace platform_x11 {

struct sleep_inhibitor_result {
  // 0 when the lock is held or when there is no system bus (then fd is
  // -1 and nothing is held); else the error code of the failed call.
  uint32_t error = 0;
  int fd = -1;
  // What failed, for the log; empty on success.
  std::string message;
};

// Asks for a blocking sleep lock for who and why; closing the returned
// descriptor releases it. Never throws.
sleep_inhibitor_result inhibit_sleep(const std::string& who, const std::string& why);

}  // namespace platform_x11
