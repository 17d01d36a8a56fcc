#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The viewer's pointer picture for the whiteboard, read from its file.

namespace platform_x11 {

// A picture in 0xAARRGGBB words (not premultiplied), rows top to bottom.
struct argb_image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
};

// The PNG file at path, when it loads and neither side exceeds max_side;
// false otherwise (out is then left empty).
bool load_png(const std::string& path, int32_t max_side, argb_image& out);

}  // namespace platform_x11
