#pragma once

#include <chrono>
#include <functional>
#include <semaphore>

#include "base/exception.h"
#include "base/executor.h"
#include "base/piggyback_executor.h"

namespace vexa_testing {

// A piggyback executor that the test drains itself with execute_tasks;
// nothing wakes it.
class manual_executor : public vexa::piggyback_executor {
protected:
  void wake() override {}
};

// A piggyback executor drained by the test thread, which so decides when
// the tasks handed to it run; every hand-over wakes the waiting test.
class drained_executor : public vexa::piggyback_executor {
public:
  // Runs what arrives until done() holds; false when nothing more arrives
  // within a generous bound.
  bool run_until(const std::function<bool()>& done) {
    for (;;) {
      execute_tasks();
      if (done()) return true;
      if (!woken_.try_acquire_for(k_bound)) return false;
    }
  }
  // Waits for the next hand-over without running it.
  bool wait_for_dispatch() { return woken_.try_acquire_for(k_bound); }

protected:
  void wake() override { woken_.release(); }

private:
  static constexpr std::chrono::seconds k_bound{10};
  std::counting_semaphore<> woken_{0};
};

// The target of an object executor (vexa::executor::of) whose execute
// refuses every runnable by throwing.
struct refusing_target {
  void execute(const vexa::runnable&) { throw vexa::exception("refused"); }
};

}  // namespace vexa_testing
