#pragma once

#include <cstdint>

// The box algebra under vskr::Region: a set of pixels kept as boxes in y-x
// bands, combined by one walk over the bands of both inputs.
//
// Form of a region after every operation but band_region_offset:
// - boxes are sorted by y1, then x1; a band is the run of boxes with one y1,
//   and all boxes of a band share y2;
// - within a band boxes neither overlap nor touch, and bands do not overlap;
// - two bands that meet vertically never have the same x spans (they are
//   merged into one).
// Coordinates are 64-bit but expected to fit in 32 bits.
//
// A failed allocation throws std::bad_alloc and leaves the output region as
// it was.
namespace vskr {

struct band_box {
  int64_t x1 = 0;
  int64_t y1 = 0;
  int64_t x2 = 0;
  int64_t y2 = 0;
};

struct band_region {
  int64_t size = 0;            // capacity of boxes, in boxes
  int64_t count = 0;           // boxes in use
  band_box* boxes = nullptr;   // C allocator
  band_box extents;            // bounding box of all boxes; all 0 when count is 0
};

// r gets room for 4 boxes and no boxes.
void band_region_init(band_region* r);
// Frees the array; only band_region_init may follow.
void band_region_free(band_region* r);
void band_region_copy(band_region* dst, const band_region* src);

// out may be the same object as a or b.
void band_region_union(const band_region* a, const band_region* b, band_region* out);
void band_region_intersect(const band_region* a, const band_region* b, band_region* out);
// a minus b.
void band_region_subtract(const band_region* a, const band_region* b, band_region* out);

// Moves every box; an empty region keeps its zero extents.
void band_region_offset(band_region* r, int32_t dx, int32_t dy);
// Same count, extents and boxes in the same order.
bool band_region_equal(const band_region* a, const band_region* b);

enum class rect_in_result {
  out = 0,   // no pixel of the rectangle lies in the region
  in = 1,    // the whole rectangle lies in the region
  part = 2,  // some of it does, some not
};
// The rectangle x .. x + w, y .. y + h against r; w and h are not negative.
rect_in_result band_region_rect_in(const band_region* r, int32_t x, int32_t y, int32_t w, int32_t h);

}  // namespace vskr
