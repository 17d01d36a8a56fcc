#include "vskr/frames/mouse_cursor.h"

#include <cstring>
#include <span>
#include <utility>

#include "base/core/exception.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/protocol/rect_payloads.h"

namespace vskr {

namespace {

size_t mask_bytes(int32_t width, int32_t height) { return (size_t(width) + 7) / 8 * size_t(height); }

bool same_bytes(const mem_buf& a, const mem_buf& b, size_t n) {
  return a.size() >= n && b.size() >= n && (n == 0 || std::memcmp(a.data(), b.data(), n) == 0);
}

}  // namespace

void mouse_cursor::check_size(uint32_t width, uint32_t height) {
  if (width > k_max_cursor_side || height > k_max_cursor_side) throw vexa::exception("cursor shape too large");
}

void mouse_cursor::load(const vexa_abi::Point& spot, int32_t w, int32_t h, const cursor_shape& shape,
                        const frame_pixels& format) {
  check_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  const size_t masked = mask_bytes(w, h);
  if (shape.mask.size() < masked) throw vexa::exception("no more data");
  hot_spot = spot;
  width = w;
  height = h;
  pixels.resize(size_t(w) * size_t(h) * 4);
  // An undrawable format leaves the pixels as they are; they must still be
  // the same from one identical shape to the next.
  if (pixels.size()) std::memset(pixels.data(), 0, pixels.size());
  if (mask.size() < masked) mask.resize(masked);
  draw_raw(std::span(reinterpret_cast<const uint8_t*>(shape.pixels.data()), shape.pixels.size()), {0, 0, w, h},
           format, *this);
  if (masked) std::memcpy(mask.data(), shape.mask.data(), masked);
  apply_cursor_mask(w, h, reinterpret_cast<uint32_t*>(pixels.data()), mask.data());
}

bool mouse_cursor::same_shape(const mouse_cursor& other) const {
  if (width != other.width || height != other.height || hot_spot.x != other.hot_spot.x || hot_spot.y != other.hot_spot.y) return false;
  if (width <= 0 || height <= 0) return true;
  return same_bytes(pixels, other.pixels, size_t(width) * size_t(height) * 4) &&
         same_bytes(mask, other.mask, mask_bytes(width, height));
}

void mouse_cursor::swap(mouse_cursor& other) noexcept {
  std::swap(hot_spot, other.hot_spot);
  std::swap(width, other.width);
  std::swap(height, other.height);
  pixels.swap(other.pixels);
  mask.swap(other.mask);
}

void mouse_cursor::blend_over(uint8_t* block) const {
  const size_t count = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  const uint8_t* shape = pixels.data();
  for (size_t i = 0; i < count; ++i, shape += 4, block += 4) {
    const uint32_t alpha = shape[3];
    for (int c = 0; c < 3; ++c) block[c] = static_cast<uint8_t>((shape[c] * alpha + block[c] * (255 - alpha)) >> 8);
  }
}

void mouse_cursor::write(const vexa_abi::Rect& area, const uint8_t* source, int32_t source_stride) {
  vexa_abi::Rect inside = area;
  if (width <= 0 || height <= 0 || !inside.clip({0, 0, width, height}) || inside.width == 0) return;
  source += int64_t{inside.y - area.y} * source_stride + int64_t{inside.x - area.x} * 4;
  for (int32_t row = 0; row < inside.height; ++row) {
    std::memcpy(pixels.data() + (size_t(inside.y + row) * size_t(width) + size_t(inside.x)) * 4,
                source + int64_t{row} * source_stride, size_t(inside.width) * 4);
  }
}

uint64_t mouse_cursor::size() {
  return static_cast<uint32_t>(width) | (uint64_t{static_cast<uint32_t>(height)} << 32);
}

}  // namespace vskr
