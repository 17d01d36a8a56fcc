#include "qml_lumvar/video/dirty_region.h"

#include <algorithm>

namespace {

bool contains(const vexa_abi::Rect& outer, const vexa_abi::Rect& inner) {
  return int64_t{inner.x} >= outer.x && int64_t{inner.y} >= outer.y &&
         int64_t{inner.x} + inner.width <= int64_t{outer.x} + outer.width &&
         int64_t{inner.y} + inner.height <= int64_t{outer.y} + outer.height;
}

}  // namespace

void dirty_region::add(const vexa_abi::Rect& r) {
  if (whole_ || r.width <= 0 || r.height <= 0) return;
  if (std::any_of(rects_.begin(), rects_.end(), [&](const vexa_abi::Rect& held) { return contains(held, r); }))
    return;
  if (rects_.size() < k_max_rects) {
    rects_.push_back(r);
    return;
  }
  vexa_abi::Rect bounds = r;
  for (const vexa_abi::Rect& held : rects_) bounds.merge(held);
  rects_.assign(1, bounds);
}

void dirty_region::add(const dirty_region& other) {
  if (other.whole_) return set_whole();
  for (const vexa_abi::Rect& r : other.rects_) add(r);
}

void dirty_region::set_whole() {
  whole_ = true;
  rects_.clear();
}

void dirty_region::clear() {
  whole_ = false;
  rects_.clear();
}

dirty_region dirty_region::inside(const vexa_abi::Rect& area) const {
  dirty_region part;
  if (whole_) {
    part.set_whole();
    return part;
  }
  for (vexa_abi::Rect r : rects_) {
    if (!r.clip(area) || r.width <= 0 || r.height <= 0) continue;
    part.add({r.x - area.x, r.y - area.y, r.width, r.height});
  }
  return part;
}
