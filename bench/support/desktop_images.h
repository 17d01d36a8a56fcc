#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace bench_support {

// 32-bit BGR desktops for the streaming engine's benchmarks: a photo-like
// one (smooth gradients with noise) and a text-like one (dark glyph strokes
// on a light background).
inline std::vector<uint32_t> make_desktop_image(int width, int height, bool photo) {
  std::vector<uint32_t> pixels(size_t(width) * size_t(height));
  std::mt19937 random(3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t p;
      if (photo) {
        const uint32_t noise = random() % 24;
        p = (((x * 200 / width) + noise) << 16) | (((y * 220 / height) + noise) << 8) |
            ((x + y) * 255 / (width + height));
      } else {
        // Rows of "glyphs": short dark strokes in lines of 16 pixels.
        const bool ink = (y % 16) < 11 && (y % 16) > 1 && ((x * 7 + (y / 16) * 13) % 11 < 3);
        p = ink ? 0x202020 : 0xF4F4F0;
      }
      pixels[size_t(y) * size_t(width) + size_t(x)] = p;
    }
  }
  return pixels;
}

}  // namespace bench_support
