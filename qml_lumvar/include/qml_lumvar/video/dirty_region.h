#pragma once

#include <cstddef>
#include <vector>

#include "base/core/geometry.h"

// Where a frame changed since a point in time: a few rectangles in frame
// pixels, or all of it. It stays small however often a frame is drawn on:
// a rectangle inside one already held adds nothing, and beyond
// k_max_rects the rectangles become their bounding box.
class dirty_region {
public:
  static constexpr std::size_t k_max_rects = 32;

  // Adds r; an empty rectangle or one of no area adds nothing.
  void add(const vexa_abi::Rect& r);
  void add(const dirty_region& other);
  // Everything changed; later additions change nothing until clear.
  void set_whole();
  void clear();

  bool whole() const { return whole_; }
  bool empty() const { return !whole_ && rects_.empty(); }
  // The rectangles; meaningless when whole.
  const std::vector<vexa_abi::Rect>& rects() const { return rects_; }

  // The part inside area, in area's own coordinates (its top-left corner
  // becomes 0, 0); whole stays whole.
  dirty_region inside(const vexa_abi::Rect& area) const;

private:
  std::vector<vexa_abi::Rect> rects_;
  bool whole_ = false;
};
