#pragma once

#include <cstdint>
#include <vector>

#include "base/core/geometry.h"
#include "vskr/frames/region_bands.h"

namespace vskr {

// A set of screen pixels: changed areas, areas still to send, selected
// monitors. A rectangle with a negative width or height is empty; one of
// width or height 0 is kept as a box of that size.
class Region {
public:
  Region();
  explicit Region(const vexa_abi::Rect& rect);
  Region(const Region& other);
  // Leaves other empty; allocates its fresh storage.
  Region(Region&& other);
  Region& operator=(const Region& other);
  Region& operator=(Region&& other) noexcept;
  virtual ~Region();

  void swap(Region& other) noexcept;
  // Empty, keeping the storage.
  void clear();

  // Ignored for a negative width or height.
  void add_rect(const vexa_abi::Rect& rect);
  void add(const Region& other);
  void subtract(const Region& other);
  void intersect(const Region& other);
  // A rectangle with a negative width or height empties the region.
  void intersect(const vexa_abi::Rect& rect);
  void translate(int32_t dx, int32_t dy);

  bool is_not_empty() const { return bands_.count > 0; }
  int64_t box_count() const { return bands_.count; }
  // The box list underneath, for reading.
  const band_region& bands() const { return bands_; }
  // Same boxes in the same order.
  bool operator==(const Region& other) const;
  // The bounding box; (0, 0, 0, 0) when empty.
  vexa_abi::Rect extents() const;
  // True when the rectangle lies wholly or partly in the region; false for
  // a negative width or height.
  bool overlaps(const vexa_abi::Rect& rect) const;

  // Fills list with the boxes in the order asked for: bands top down or
  // bottom up, the boxes of each band left to right or right to left. With
  // max_area above 0 a box is cut into slices of max_area / width rows.
  // Returns whether the list is not empty. Throws vexa::exception
  // "div by zero" for a box of width 0.
  bool get_rectangles(std::vector<vexa_abi::Rect>& list, bool left_to_right, bool top_down,
                      int32_t max_area) const;

private:
  band_region bands_;
};

}  // namespace vskr
