#pragma once

#include <cstdint>
#include <vector>

#include "common/plugin-host/image_frame_abi.h"

// The picture the frame bundle draws, shared by the bundle and the test
// that reads it back from the host's side.

namespace frame_bundle {

inline constexpr const char* k_name = "bundle frame";
inline constexpr int32_t k_width = 40;
inline constexpr int32_t k_height = 30;

// A grey ground, a red square, one written row of a gradient, and the
// square copied to the right.
inline void draw(vexa_abi::image_frame_ifc& frame) {
  frame.fill({0, 0, k_width, k_height}, 0xFF808080u);
  frame.fill({2, 2, 6, 6}, 0xFFFF0000u);
  std::vector<uint32_t> row(k_width);
  for (int32_t x = 0; x < k_width; ++x) row[x] = 0xFF000000u | static_cast<uint32_t>(x * 6);
  frame.write({0, 20, k_width, 1}, reinterpret_cast<const uint8_t*>(row.data()), k_width * 4);
  frame.copy_rect({20, 2, 6, 6}, {2, 2});
}

// The word at (x, y) of that picture.
inline uint32_t expected(int32_t x, int32_t y) {
  if (y == 20) return 0xFF000000u | static_cast<uint32_t>(x * 6);
  const bool square = y >= 2 && y < 8 && ((x >= 2 && x < 8) || (x >= 20 && x < 26));
  return square ? 0xFFFF0000u : 0xFF808080u;
}

}  // namespace frame_bundle
