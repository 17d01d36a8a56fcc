#include "vskr/sharing/mouse_tracker.h"

#include <algorithm>

#include "base/log/errlog.h"
#include "base/threads/time.h"
#include "vskr/engine/debug_log.h"

namespace vskr {
namespace {

const vexa::errlog g_log("mouse_tracker");

// Samples this old or older no longer belong to the current sweep.
constexpr uint32_t k_sample_age_ms = 251;
// The squared diagonal that counts as a sweep: more than 50 pixels.
constexpr uint32_t k_sweep_squared = 2501;
constexpr uint32_t k_active_ms = 3000;

}  // namespace

void mouse_tracker::add_mouse(const vexa_abi::Point& position, uint32_t now) {
  const bool trace = debug_on(debug::encoder_user_active);
  if (trace) g_log.log_fmt_ii("move: %1%,%2%", position.x, position.y);
  samples_.emplace(next_sequence_++, sample{now, position});
  while (!samples_.empty() && now - samples_.begin()->second.time >= k_sample_age_ms) {
    samples_.erase(samples_.begin());
  }
  int32_t min_x = position.x, max_x = position.x, min_y = position.y, max_y = position.y;
  for (const auto& [sequence, kept] : samples_) {
    min_x = std::min(min_x, kept.position.x);
    max_x = std::max(max_x, kept.position.x);
    min_y = std::min(min_y, kept.position.y);
    max_y = std::max(max_y, kept.position.y);
  }
  // Unsigned 32-bit arithmetic: spans of absurd positions wrap instead of
  // overflowing a signed type.
  const uint32_t dx = static_cast<uint32_t>(max_x) - static_cast<uint32_t>(min_x);
  const uint32_t dy = static_cast<uint32_t>(max_y) - static_cast<uint32_t>(min_y);
  const uint32_t squared = dx * dx + dy * dy;
  if (squared >= k_sweep_squared) {
    last_tick_ = now;
    swept_ = true;
    if (trace) g_log.log_fmt_i("tick: %1%", static_cast<int>(squared));
  }
}

bool mouse_tracker::recently_moved() const {
  const uint32_t tick = static_cast<uint32_t>(vexa::relative_time());
  return swept_ && tick - last_tick_ < k_active_ms;
}

}  // namespace vskr
