#include "testing/manual_clock.h"

#include <atomic>
#include <cstdlib>

#include "base/tasks/timed_task.h"
#include "base/threads/time.h"

namespace vexa_testing {

namespace {
std::atomic<bool> g_installed{false};
// Kept outside the object, so that a thread that fetched the hook just
// before the clock went away still reads a valid value.
std::atomic<int64_t> g_now{0};
}  // namespace

manual_clock::manual_clock() {
  // Two manual clocks at once would make time run backwards.
  if (g_installed.exchange(true)) std::abort();
  g_now = vexa::relative_time();
  std::atomic_ref(vexa::x_relative_time).store(&manual_clock::read, std::memory_order_release);
}

manual_clock::~manual_clock() {
  std::atomic_ref(vexa::x_relative_time).store(nullptr, std::memory_order_release);
  g_installed = false;
  vexa::wake_scheduler();
}

void manual_clock::advance(int64_t ms) {
  g_now += ms;
  vexa::wake_scheduler();
}

int64_t manual_clock::now() const { return g_now.load(); }

int64_t manual_clock::read() { return g_now.load(); }

}  // namespace vexa_testing
