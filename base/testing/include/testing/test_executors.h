#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>

#include "base/core/exception.h"
#include "base/tasks/executor.h"
#include "base/tasks/piggyback_executor.h"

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
  // A task may run (and the test end) while the thread that handed it over
  // is still inside execute, on its way to wake: the executor stays until
  // every hand-over has returned.
  ~drained_executor() override { wait_for_hand_overs(); }

  // Hides the base's, so that hand-overs are counted.
  void execute(const vexa::runnable& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++handing_over_;
    }
    struct returned {
      drained_executor& of;
      ~returned() {
        std::lock_guard<std::mutex> lock(of.mutex_);
        --of.handing_over_;
        of.returned_.notify_all();
      }
    } done{*this};
    vexa::piggyback_executor::execute(r);
  }
  vexa::executor as_executor() { return vexa::executor::of(this); }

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
  // With every task handed over so far run: waits until no hand-over is on
  // its way and forgets their wakes, which run_until leaves behind when a
  // drain ran a task before its wake came. The next wait_for_dispatch then
  // waits for a new hand-over.
  void forget_wakes() {
    wait_for_hand_overs();
    while (woken_.try_acquire()) {
    }
  }

protected:
  void wake() override { woken_.release(); }

private:
  void wait_for_hand_overs() {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait_for(lock, k_bound, [&] { return handing_over_ == 0; });
  }

  static constexpr std::chrono::seconds k_bound{10};
  std::counting_semaphore<> woken_{0};
  std::mutex mutex_;
  std::condition_variable returned_;
  int handing_over_ = 0;
};

// The target of an object executor (vexa::executor::of) whose execute
// refuses every runnable by throwing.
struct refusing_target {
  void execute(const vexa::runnable&) { throw vexa::exception("refused"); }
};

}  // namespace vexa_testing
