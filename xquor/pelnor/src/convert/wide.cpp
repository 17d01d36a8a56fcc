/*
 * Chooses between the baseline and AVX2 loops from a processor check made once and a switch that
 * can change later.
 */
#include "convert/wide.h"

#include <atomic>

namespace Pelnor::wide {

namespace {

std::atomic<bool> g_allowed{true};

bool processor_has_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool on() {
  static const bool has = processor_has_avx2();
  // Relaxed order suffices: the flag guards no other data.
  return has && g_allowed.load(std::memory_order_relaxed);
}

void allow(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace Pelnor::wide
