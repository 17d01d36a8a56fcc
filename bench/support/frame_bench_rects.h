#pragma once

#include <cstdint>
#include <vector>

#include "base/core/geometry.h"

// What the frame benchmarks draw: a full-HD frame changed in squares of 64.

namespace frame_bench {

constexpr int32_t k_width = 1920;
constexpr int32_t k_height = 1080;
constexpr int32_t k_side = 64;

// The rectangles changed per iteration: the first, or all sixteen scattered.
inline std::vector<vexa_abi::Rect> changed_rects(int64_t count) {
  std::vector<vexa_abi::Rect> rects;
  for (int64_t i = 0; i < count; ++i)
    rects.push_back({int32_t(i * 467 % (k_width - k_side)), int32_t(i * 263 % (k_height - k_side)), k_side, k_side});
  return rects;
}

}  // namespace frame_bench
