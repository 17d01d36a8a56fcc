#include "vskr_x11/background_hold.h"

#include <mutex>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "vskr/sharing/platform_hooks.h"

namespace vskr::x11 {
namespace {

// The count and the switch it guards change together under one lock, so
// that a restore of one driver and a remove of another cannot overtake each
// other.
std::mutex& count_lock() {
  static std::mutex* const lock = new std::mutex;  // lives as long as the process
  return *lock;
}

int g_count = 0;

}  // namespace

optimisation_hold::~optimisation_hold() {
  try {
    release();
  } catch (const vexa::exception& e) {
    static const vexa::errlog log("mac_optimize");
    log.log_fmt_s("restoring on release failed: %1%", e.description());
  }
}

void optimisation_hold::take() {
  if (held_) return;
  held_ = true;
  const std::lock_guard<std::mutex> hold(count_lock());
  if (++g_count == 1) optimize_backgrounds(false);
}

void optimisation_hold::release() {
  if (!held_) return;
  held_ = false;
  const std::lock_guard<std::mutex> hold(count_lock());
  if (--g_count == 0) optimize_backgrounds(true);
}

int optimisation_hold::count() {
  const std::lock_guard<std::mutex> hold(count_lock());
  return g_count;
}

}  // namespace vskr::x11
