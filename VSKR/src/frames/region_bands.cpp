#include "vskr/frames/region_bands.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vskr {
namespace {

band_box* allocate_boxes(int64_t n) {
  auto* boxes = static_cast<band_box*>(std::malloc(static_cast<size_t>(n) * sizeof(band_box)));
  if (!boxes) throw std::bad_alloc();
  return boxes;
}

void resize_boxes(band_region* r, int64_t n) {
  auto* boxes = static_cast<band_box*>(std::realloc(r->boxes, static_cast<size_t>(n) * sizeof(band_box)));
  if (!boxes) throw std::bad_alloc();
  r->boxes = boxes;
  r->size = n;
}

// Every writer checks the room before each box; growing four times at once
// keeps the resizes of a long walk rare.
void append_box(band_region* r, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  if (r->count >= r->size - 1) resize_boxes(r, 4 * r->size);
  r->boxes[r->count++] = band_box{x1, y1, x2, y2};
}

void set_extents(band_region* r) {
  if (r->count == 0) {
    r->extents = band_box{};
    return;
  }
  const band_box* first = r->boxes;
  const band_box* last = r->boxes + r->count - 1;
  // The bands are sorted, so only x needs a scan.
  band_box e{first->x1, first->y1, last->x2, last->y2};
  for (const band_box* b = first; b <= last; ++b) {
    e.x1 = std::min(e.x1, b->x1);
    e.x2 = std::max(e.x2, b->x2);
  }
  r->extents = e;
}

bool extents_overlap(const band_box& a, const band_box& b) {
  return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

bool contains(const band_box& outer, const band_box& inner) {
  return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 && outer.y2 >= inner.y2;
}

const band_box* band_end(const band_box* r, const band_box* end) {
  const band_box* e = r;
  while (e != end && e->y1 == r->y1) ++e;
  return e;
}

// Merges the band written at cur_start with the band at prev_start when
// they meet and have the same x spans. Returns where the next merge finds
// its previous band.
int64_t coalesce(band_region* r, int64_t prev_start, int64_t cur_start) {
  if (cur_start == r->count) return cur_start;
  band_box* boxes = r->boxes;
  const int64_t band_y1 = boxes[cur_start].y1;
  int64_t cur_end = cur_start;
  while (cur_end != r->count && boxes[cur_end].y1 == band_y1) ++cur_end;
  const int64_t cur_count = cur_end - cur_start;
  const int64_t first_of_current = cur_start;

  // Several bands were added at once: the next merge starts from the last.
  int64_t next_start = cur_start;
  if (cur_end != r->count) {
    next_start = r->count - 1;
    while (boxes[next_start - 1].y1 == boxes[next_start].y1) --next_start;
  }

  const int64_t prev_count = first_of_current - prev_start;
  if (cur_count != prev_count || cur_count == 0) return next_start;
  if (boxes[prev_start].y2 != band_y1) return next_start;
  for (int64_t i = 0; i < cur_count; ++i) {
    const band_box& p = boxes[prev_start + i];
    const band_box& c = boxes[first_of_current + i];
    if (p.x1 != c.x1 || p.x2 != c.x2) return next_start;
  }

  for (int64_t i = 0; i < cur_count; ++i) boxes[prev_start + i].y2 = boxes[first_of_current + i].y2;
  const int64_t old_count = r->count;
  r->count -= cur_count;
  if (cur_end == old_count) return prev_start;
  std::memmove(boxes + first_of_current, boxes + cur_end,
               static_cast<size_t>(old_count - cur_end) * sizeof(band_box));
  return next_start;
}

using overlap_fn = void (*)(band_region* out, const band_box* r1, const band_box* r1_end, const band_box* r2,
                            const band_box* r2_end, int64_t y1, int64_t y2);
using nonoverlap_fn = void (*)(band_region* out, const band_box* r, const band_box* r_end, int64_t y1, int64_t y2);

// The parts of a band that the other region has no band beside: copied as
// they are, for union and for the minuend of a subtraction.
void append_band(band_region* out, const band_box* r, const band_box* r_end, int64_t y1, int64_t y2) {
  for (; r != r_end; ++r) append_box(out, r->x1, y1, r->x2, y2);
}

void union_overlap(band_region* out, const band_box* r1, const band_box* r1_end, const band_box* r2,
                   const band_box* r2_end, int64_t y1, int64_t y2) {
  auto merge = [&](const band_box* b) {
    if (out->count != 0) {
      band_box& last = out->boxes[out->count - 1];
      if (last.y1 == y1 && last.y2 == y2 && last.x2 >= b->x1) {
        last.x2 = std::max(last.x2, b->x2);
        return;
      }
    }
    append_box(out, b->x1, y1, b->x2, y2);
  };
  while (r1 != r1_end && r2 != r2_end) merge(r1->x1 < r2->x1 ? r1++ : r2++);
  while (r1 != r1_end) merge(r1++);
  while (r2 != r2_end) merge(r2++);
}

void intersect_overlap(band_region* out, const band_box* r1, const band_box* r1_end, const band_box* r2,
                       const band_box* r2_end, int64_t y1, int64_t y2) {
  while (r1 != r1_end && r2 != r2_end) {
    const int64_t x1 = std::max(r1->x1, r2->x1);
    const int64_t x2 = std::min(r1->x2, r2->x2);
    if (x1 < x2) append_box(out, x1, y1, x2, y2);
    if (r1->x2 < r2->x2) {
      ++r1;
    } else if (r2->x2 < r1->x2) {
      ++r2;
    } else {
      ++r1;
      ++r2;
    }
  }
}

// r1 is the minuend's band, r2 the subtrahend's; x is the running left edge
// of what is left of the current minuend box.
void subtract_overlap(band_region* out, const band_box* r1, const band_box* r1_end, const band_box* r2,
                      const band_box* r2_end, int64_t y1, int64_t y2) {
  int64_t x = r1->x1;
  auto next_minuend = [&] {
    ++r1;
    if (r1 != r1_end) x = r1->x1;
  };
  auto skip_covered = [&] {
    x = r2->x2;
    if (x >= r1->x2) {
      next_minuend();
    } else {
      ++r2;
    }
  };
  while (r1 != r1_end && r2 != r2_end) {
    if (r2->x2 <= x) {
      ++r2;
    } else if (r2->x1 <= x) {
      skip_covered();
    } else if (r2->x1 < r1->x2) {
      append_box(out, x, y1, r2->x1, y2);
      skip_covered();
    } else {
      if (r1->x2 > x) append_box(out, x, y1, r1->x2, y2);
      next_minuend();
    }
  }
  while (r1 != r1_end) {
    append_box(out, x, y1, r1->x2, y2);
    next_minuend();
  }
}

void region_op(band_region* out, const band_region* a, const band_region* b, overlap_fn overlap,
               nonoverlap_fn nonoverlap_a, nonoverlap_fn nonoverlap_b) {
  // out may be a or b: the walk reads the old array, freed only at the end.
  const band_box* r1 = a->boxes;
  const band_box* const r1_end = r1 + a->count;
  const band_box* r2 = b->boxes;
  const band_box* const r2_end = r2 + b->count;
  int64_t ybot = std::min(a->extents.y1, b->extents.y1);

  band_box* const old_boxes = out->boxes;
  const int64_t old_size = out->size;
  const int64_t old_count = out->count;
  const int64_t new_size = 4 * std::max(a->count, b->count);
  out->boxes = allocate_boxes(new_size);
  out->size = new_size;
  out->count = 0;

  try {
    int64_t prev_band = 0;
    int64_t cur_band = 0;
    do {
      cur_band = out->count;
      const band_box* r1_band_end = band_end(r1, r1_end);
      const band_box* r2_band_end = band_end(r2, r2_end);

      int64_t ytop;
      if (r1->y1 < r2->y1) {
        const int64_t top = std::max(r1->y1, ybot);
        const int64_t bot = std::min(r1->y2, r2->y1);
        if (top != bot && nonoverlap_a) nonoverlap_a(out, r1, r1_band_end, top, bot);
        ytop = r2->y1;
      } else if (r2->y1 < r1->y1) {
        const int64_t top = std::max(r2->y1, ybot);
        const int64_t bot = std::min(r2->y2, r1->y1);
        if (top != bot && nonoverlap_b) nonoverlap_b(out, r2, r2_band_end, top, bot);
        ytop = r1->y1;
      } else {
        ytop = r1->y1;
      }
      if (out->count != cur_band) prev_band = coalesce(out, prev_band, cur_band);

      ybot = std::min(r1->y2, r2->y2);
      cur_band = out->count;
      if (ybot > ytop) overlap(out, r1, r1_band_end, r2, r2_band_end, ytop, ybot);
      if (out->count != cur_band) prev_band = coalesce(out, prev_band, cur_band);

      if (r1->y2 == ybot) r1 = r1_band_end;
      if (r2->y2 == ybot) r2 = r2_band_end;
    } while (r1 != r1_end && r2 != r2_end);

    cur_band = out->count;
    auto append_rest = [&](const band_box* r, const band_box* end, nonoverlap_fn nonoverlap) {
      while (r != end) {
        const band_box* e = band_end(r, end);
        nonoverlap(out, r, e, std::max(r->y1, ybot), r->y2);
        r = e;
      }
    };
    if (r1 != r1_end && nonoverlap_a) {
      append_rest(r1, r1_end, nonoverlap_a);
    } else if (r2 != r2_end && nonoverlap_b) {
      append_rest(r2, r2_end, nonoverlap_b);
    }
    if (out->count != cur_band) coalesce(out, prev_band, cur_band);

    // A failed shrink keeps the larger array, which is as good.
    if (out->count < out->size / 4) {
      const int64_t n = out->count == 0 ? 4 : out->count;
      if (void* smaller = std::realloc(out->boxes, static_cast<size_t>(n) * sizeof(band_box))) {
        out->boxes = static_cast<band_box*>(smaller);
        out->size = n;
      }
    }
  } catch (...) {
    std::free(out->boxes);
    out->boxes = old_boxes;
    out->size = old_size;
    out->count = old_count;
    throw;
  }
  std::free(old_boxes);
}

}  // namespace

void band_region_init(band_region* r) {
  r->boxes = allocate_boxes(4);
  r->size = 4;
  r->count = 0;
  r->extents = band_box{};
}

void band_region_free(band_region* r) {
  std::free(r->boxes);
  r->boxes = nullptr;
  r->size = 0;
  r->count = 0;
}

void band_region_copy(band_region* dst, const band_region* src) {
  if (dst == src) return;
  if (dst->size < src->count) resize_boxes(dst, src->count);
  dst->count = src->count;
  dst->extents = src->extents;
  if (src->count != 0) std::memcpy(dst->boxes, src->boxes, static_cast<size_t>(src->count) * sizeof(band_box));
}

void band_region_union(const band_region* a, const band_region* b, band_region* out) {
  if (a == b || a->count == 0) {
    band_region_copy(out, b);
    return;
  }
  if (b->count == 0) {
    band_region_copy(out, a);
    return;
  }
  if (a->count == 1 && contains(a->extents, b->extents)) {
    band_region_copy(out, a);
    return;
  }
  if (b->count == 1 && contains(b->extents, a->extents)) {
    band_region_copy(out, b);
    return;
  }
  // Read before out, which may be a or b, is rewritten.
  const band_box e{std::min(a->extents.x1, b->extents.x1), std::min(a->extents.y1, b->extents.y1),
                   std::max(a->extents.x2, b->extents.x2), std::max(a->extents.y2, b->extents.y2)};
  region_op(out, a, b, union_overlap, append_band, append_band);
  out->extents = e;
}

void band_region_intersect(const band_region* a, const band_region* b, band_region* out) {
  if (a->count == 0 || b->count == 0 || !extents_overlap(a->extents, b->extents)) {
    out->count = 0;
  } else {
    region_op(out, a, b, intersect_overlap, nullptr, nullptr);
  }
  set_extents(out);
}

void band_region_subtract(const band_region* a, const band_region* b, band_region* out) {
  if (a->count == 0 || b->count == 0 || !extents_overlap(a->extents, b->extents)) {
    band_region_copy(out, a);
    return;
  }
  region_op(out, a, b, subtract_overlap, append_band, nullptr);
  set_extents(out);
}

void band_region_offset(band_region* r, int32_t dx, int32_t dy) {
  if (r->count == 0) return;
  auto move = [dx, dy](band_box& b) {
    b.x1 += dx;
    b.x2 += dx;
    b.y1 += dy;
    b.y2 += dy;
  };
  for (int64_t i = 0; i < r->count; ++i) move(r->boxes[i]);
  move(r->extents);
}

bool band_region_equal(const band_region* a, const band_region* b) {
  if (a->count != b->count) return false;
  if (a->count == 0) return true;
  auto same = [](const band_box& p, const band_box& q) {
    return p.x1 == q.x1 && p.x2 == q.x2 && p.y1 == q.y1 && p.y2 == q.y2;
  };
  if (!same(a->extents, b->extents)) return false;
  for (int64_t i = 0; i < a->count; ++i) {
    if (!same(a->boxes[i], b->boxes[i])) return false;
  }
  return true;
}

rect_in_result band_region_rect_in(const band_region* r, int32_t x, int32_t y, int32_t w, int32_t h) {
  // The far edges in 64 bits, so that a rectangle near the 32-bit limit
  // cannot wrap around.
  const int64_t right = int64_t{x} + w;
  const int64_t bottom = int64_t{y} + h;
  const band_box& e = r->extents;
  if (r->count == 0 || e.x2 <= x || e.x1 >= right || e.y2 <= y || e.y1 >= bottom) return rect_in_result::out;

  // ry is the first row of the rectangle not yet known to be covered.
  int64_t ry = y;
  bool part_in = false;
  bool part_out = false;
  for (const band_box* b = r->boxes; b != r->boxes + r->count; ++b) {
    if (b->y2 <= ry) continue;
    if (b->y1 > ry) {
      part_out = true;
      if (part_in || b->y1 >= bottom) break;
      ry = b->y1;
    }
    if (b->x2 <= x) continue;
    if (b->x1 > x) {
      part_out = true;
      if (part_in) break;
    }
    if (b->x1 < right) {
      part_in = true;
      if (part_out) break;
    }
    if (b->x2 >= right) {
      ry = b->y2;
      if (ry >= bottom) break;
    } else {
      // Boxes of a band are as wide as they can be, so this band leaves a
      // gap inside the rectangle.
      break;
    }
  }
  if (!part_in) return rect_in_result::out;
  return ry < bottom ? rect_in_result::part : rect_in_result::in;
}

}  // namespace vskr
