#pragma once

#include <atomic>
#include <cstdint>

#include "base/tasks/executor.h"
#include "base/threads/semaphore.h"

namespace lumvar_qml {

// The heartbeat that the GUI thread must run and the check that ends the
// process when it stands still. Its waits are on the relative clock.
class watchdog {
public:
  static constexpr int64_t heartbeat_ms = 15000;
  static constexpr int64_t check_ms = 120000;

  watchdog() = default;
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

  // The heartbeat; any thread.
  void beat() { beats_.fetch_add(1); }
  uint32_t beats() const { return beats_.load(); }

  // Returns once a whole check period passed without a heartbeat.
  void wait_until_stuck();
  // Waits that the check has begun so far: a test that moves a manual clock
  // waits for the next one before it moves the clock again.
  int waits() const { return waits_.load(); }
  // Makes a waiting check look at the relative clock again: a test that
  // moves a manual clock calls it, the real clock needs nothing.
  void wake() { wake_.post(); }

private:
  std::atomic<uint32_t> beats_{0};
  std::atomic<int> waits_{0};
  vexa::semaphore wake_{INT32_MAX, 0};
};

// Starts the process's watchdog: its thread, and the heartbeat as a
// repeating timed task run through gui (the GUI thread's queue). When the
// check fires, "killed your process" is logged on "watchdog" and the
// process ends through vexa::drop_dead. Once per process.
void start_watchdog(const vexa::executor& gui);
// The process's watchdog, null before start_watchdog.
watchdog* process_watchdog();

}  // namespace lumvar_qml
