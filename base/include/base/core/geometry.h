#pragma once

#include <cstdint>

namespace vexa_abi {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

// A rectangle of the plug-in interface. A negative width or height makes it
// empty; a zero size does not.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = -1;
  int32_t height = -1;

  static constexpr Rect empty_rect() { return Rect{0, 0, -1, -1}; }
  constexpr bool is_empty() const { return width < 0 || height < 0; }

  // True when the two overlap or touch at an edge.
  bool intersect(const Rect& other) const;
  // Cuts this rectangle down to its part inside other. Without an
  // intersection it becomes the empty rectangle and the result is false.
  bool clip(const Rect& other);
  // Grows this rectangle to the bounding box of both; empty ones add nothing.
  void merge(const Rect& other);

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace vexa_abi

namespace vexa::graph {

// Copies the block `area` of 4-byte pixels into dst from src, whose block
// starts at `from`. Rows are width * 4 bytes. When dst and src are the same
// buffer the rows are moved in the order that keeps overlapping rows intact.
// No clipping: the caller passes an area that lies inside both buffers.
void copy_rect_4(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                 const vexa_abi::Rect& area, const vexa_abi::Point& from);

}  // namespace vexa::graph
