/*
 * Scales 16-bit samples by a table gain whose index outlives the call, so a fade begun in one
 * block goes on in the next.
 */
#include "ducker.h"

#include <algorithm>

namespace brenlo {

const int16_t ducker::k_gains[41] = {32767, 29204, 26028, 23197, 20675, 18426, 16422, 14636, 13045, 11626, 10362,
                                     9235,  8231,  7336,  6538,  5827,  5193,  4628,  4125,  3676,  3277,  2920,
                                     2603,  2320,  2067,  1843,  1642,  1464,  1304,  1163,  1036,  923,   823,
                                     734,   654,   583,   519,   463,   412,   368,   327};

void ducker::apply(int16_t* samples, size_t count, size_t samples_per_ms, bool duck) {
  // The first millisecond is already attenuated: a sample of 10000 becomes 10000 * 29204 / 32767 =
  // 8912.
  if (duck && step_ == 0) step_ = 1;
  if (step_ == 0) return;
  int32_t gain = k_gains[std::clamp(step_, 0, 40)];
  for (size_t i = 0; i < count; ++i) {
    // Integer division truncates toward zero, as the gains are meant.
    samples[i] = static_cast<int16_t>(static_cast<int32_t>(samples[i]) * gain / 32767);
    // Milliseconds are counted from the start of each call; samples_per_ms must not be 0.
    if ((i + 1) % samples_per_ms == 0) {
      step_ = duck ? std::min(step_ + 1, k_deepest) : std::max(step_ - 1, 0);
      gain = k_gains[std::clamp(step_, 0, 40)];
    }
  }
}

}  // namespace brenlo
