#pragma once

#include <cstdint>

namespace vexa_testing {

// While it exists, vexa::relative_time() returns this clock's value, which
// moves only by advance(). It starts at the relative time of its creation.
// One at a time; the real clock returns when it is destroyed.
//
// Waits on the relative clock (vexa::semaphore::wait_ms) do not end by
// themselves under a manual clock; the scheduler is woken on every advance,
// so timed tasks become due exactly when the clock reaches them.
class manual_clock {
public:
  manual_clock();
  ~manual_clock();
  manual_clock(const manual_clock&) = delete;
  manual_clock& operator=(const manual_clock&) = delete;

  int64_t now() const;
  // Moves the clock forward by ms and wakes the scheduler. Any thread, also
  // from inside a timed task.
  void advance(int64_t ms);

private:
  static int64_t read();
};

}  // namespace vexa_testing
