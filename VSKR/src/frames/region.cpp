#include "vskr/frames/region.h"

#include <algorithm>
#include <utility>

#include "base/core/exception.h"

namespace vskr {
namespace {

// The sums in 64 bits: a rectangle near the 32-bit limit gives the box it
// describes rather than one that wrapped around.
band_box box_of(const vexa_abi::Rect& rect) {
  return band_box{rect.x, rect.y, int64_t{rect.x} + rect.width, int64_t{rect.y} + rect.height};
}

// A one-box region over caller storage, read by the algebra but never
// resized or freed.
band_region single(band_box& box) {
  return band_region{1, 1, &box, box};
}

}  // namespace

Region::Region() { band_region_init(&bands_); }

Region::Region(const vexa_abi::Rect& rect) : Region() { add_rect(rect); }

Region::Region(const Region& other) : Region() { band_region_copy(&bands_, &other.bands_); }

Region::Region(Region&& other) : Region() { swap(other); }

Region& Region::operator=(const Region& other) {
  if (this != &other) {
    clear();
    band_region_union(&bands_, &other.bands_, &bands_);
  }
  return *this;
}

Region& Region::operator=(Region&& other) noexcept {
  swap(other);
  return *this;
}

Region::~Region() { band_region_free(&bands_); }

void Region::swap(Region& other) noexcept { std::swap(bands_, other.bands_); }

void Region::clear() {
  bands_.count = 0;
  bands_.extents = band_box{};
}

void Region::add_rect(const vexa_abi::Rect& rect) {
  if (rect.is_empty()) return;
  band_box box = box_of(rect);
  const band_region one = single(box);
  band_region_union(&bands_, &one, &bands_);
}

void Region::add(const Region& other) { band_region_union(&bands_, &other.bands_, &bands_); }

void Region::subtract(const Region& other) { band_region_subtract(&bands_, &other.bands_, &bands_); }

void Region::intersect(const Region& other) { band_region_intersect(&bands_, &other.bands_, &bands_); }

void Region::intersect(const vexa_abi::Rect& rect) {
  if (rect.is_empty()) {
    clear();
    return;
  }
  band_box box = box_of(rect);
  const band_region one = single(box);
  band_region_intersect(&bands_, &one, &bands_);
}

void Region::translate(int32_t dx, int32_t dy) { band_region_offset(&bands_, dx, dy); }

bool Region::operator==(const Region& other) const { return band_region_equal(&bands_, &other.bands_); }

vexa_abi::Rect Region::extents() const {
  const band_box& e = bands_.extents;
  return vexa_abi::Rect{static_cast<int32_t>(e.x1), static_cast<int32_t>(e.y1), static_cast<int32_t>(e.x2 - e.x1),
                        static_cast<int32_t>(e.y2 - e.y1)};
}

bool Region::overlaps(const vexa_abi::Rect& rect) const {
  if (rect.is_empty()) return false;
  return band_region_rect_in(&bands_, rect.x, rect.y, rect.width, rect.height) != rect_in_result::out;
}

bool Region::get_rectangles(std::vector<vexa_abi::Rect>& list, bool left_to_right, bool top_down,
                            int32_t max_area) const {
  list.clear();
  if (bands_.count == 0) return false;
  list.reserve(static_cast<size_t>(bands_.count));

  const int64_t vstep = top_down ? 1 : -1;
  const int64_t hstep = left_to_right ? 1 : -1;
  int64_t i = top_down ? 0 : bands_.count - 1;
  while (i >= 0 && i < bands_.count) {
    // The band runs from i to the last box with the same y1 in the
    // vertical direction; it is walked from whichever end gives the
    // horizontal order asked for.
    int64_t far = i;
    while (far + vstep >= 0 && far + vstep < bands_.count && bands_.boxes[far + vstep].y1 == bands_.boxes[i].y1) {
      far += vstep;
    }
    const bool from_far = vstep != hstep;
    const int64_t first = from_far ? far : i;
    const int64_t last = from_far ? i : far;
    const int64_t step = from_far ? -vstep : vstep;
    for (int64_t k = first;; k += step) {
      const band_box& b = bands_.boxes[k];
      const auto width = static_cast<int32_t>(b.x2 - b.x1);
      if (width == 0) throw vexa::exception("div by zero");
      // No slicing without a positive slice height: a zero area asks for
      // whole boxes, and a negative one must not walk upwards for ever.
      const int32_t slice = max_area / width;
      const int64_t rows = slice > 0 ? slice : b.y2 - b.y1;
      for (int64_t y = b.y1; y < b.y2; y += rows) {
        list.push_back(vexa_abi::Rect{static_cast<int32_t>(b.x1), static_cast<int32_t>(y), width,
                                      static_cast<int32_t>(std::min(rows, b.y2 - y))});
      }
      if (k == last) break;
    }
    i = far + vstep;
  }
  return !list.empty();
}

}  // namespace vskr
