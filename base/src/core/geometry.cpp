#include "base/core/geometry.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vexa_abi {

// Edges are computed in 64 bits: coordinates near the int32 limits must not
// overflow.
static int64_t right(const Rect& r) { return int64_t{r.x} + r.width; }
static int64_t bottom(const Rect& r) { return int64_t{r.y} + r.height; }

bool Rect::intersect(const Rect& other) const {
  if (right(other) < x || right(*this) < other.x || bottom(other) < y) return false;
  return bottom(*this) >= other.y;
}

bool Rect::clip(const Rect& other) {
  if (!intersect(other)) {
    *this = empty_rect();
    return false;
  }
  int64_t left = x, top = y, w = width, h = height;
  if (left < other.x) {
    w -= other.x - left;
    left = other.x;
  }
  if (top < other.y) {
    h -= other.y - top;
    top = other.y;
  }
  w = std::min(w, right(other) - left);
  h = std::min(h, bottom(other) - top);
  x = static_cast<int32_t>(left);
  y = static_cast<int32_t>(top);
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

void Rect::merge(const Rect& other) {
  if (is_empty()) {
    *this = other;
    return;
  }
  if (other.is_empty()) return;
  const int64_t r = std::max(right(*this), right(other));
  const int64_t b = std::max(bottom(*this), bottom(other));
  x = std::min(x, other.x);
  y = std::min(y, other.y);
  width = static_cast<int32_t>(r - x);
  height = static_cast<int32_t>(b - y);
}

}  // namespace vexa_abi

namespace vexa::graph {

void copy_rect_4(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                 const vexa_abi::Rect& area, const vexa_abi::Point& from) {
  if (area.width <= 0 || area.height <= 0) return;
  const size_t row_bytes = size_t(area.width) * 4;
  auto dst_row = [&](int32_t i) { return dst + std::ptrdiff_t(area.y + i) * dst_stride + std::ptrdiff_t(area.x) * 4; };
  auto src_row = [&](int32_t i) { return src + std::ptrdiff_t(from.y + i) * src_stride + std::ptrdiff_t(from.x) * 4; };

  if (dst != src) {
    for (int32_t i = 0; i < area.height; ++i) std::memcpy(dst_row(i), src_row(i), row_bytes);
  } else if (from.y < area.y) {
    // Scrolling down: the lowest row goes first so no source row is
    // overwritten before it is read.
    for (int32_t i = area.height - 1; i >= 0; --i) std::memmove(dst_row(i), src_row(i), row_bytes);
  } else {
    for (int32_t i = 0; i < area.height; ++i) std::memmove(dst_row(i), src_row(i), row_bytes);
  }
}

}  // namespace vexa::graph
