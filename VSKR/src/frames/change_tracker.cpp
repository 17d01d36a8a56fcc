#include "vskr/frames/change_tracker.h"

#include <utility>
#include <vector>

#include "base/threads/time.h"

namespace vskr {
namespace {

constexpr int64_t history_slot_ms = 200;
constexpr int64_t history_slots = 6;

int64_t history_period(int64_t time) { return time / history_slot_ms; }
size_t history_slot(int64_t time) { return static_cast<size_t>(history_period(time) % history_slots); }

int64_t bounding_area(const Region& r) {
  const vexa_abi::Rect e = r.extents();
  return int64_t{e.width} * e.height;
}

Region moved(const Region& r, const vexa_abi::Point& by) {
  Region out(r);
  out.translate(by.x, by.y);
  return out;
}

Region intersection(const Region& a, const Region& b) {
  Region out(a);
  out.intersect(b);
  return out;
}

int64_t floor_to(int64_t v, int64_t g) { return (v >= 0 ? v / g : -((-v + g - 1) / g)) * g; }
int64_t ceil_to(int64_t v, int64_t g) { return -floor_to(-v, g); }

// Every box grown by g on each side and snapped outward to the g grid. The
// blocks are united in pairs, then pairs of pairs, so that a region of many
// boxes costs n log n box steps rather than n squared.
Region coarsened(const Region& r, int64_t g) {
  const band_region& bands = r.bands();
  std::vector<Region> parts;
  parts.reserve(static_cast<size_t>(bands.count));
  for (int64_t i = 0; i < bands.count; ++i) {
    const band_box& b = bands.boxes[i];
    const int64_t x1 = floor_to(b.x1 - g, g);
    const int64_t y1 = floor_to(b.y1 - g, g);
    parts.emplace_back(vexa_abi::Rect{static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                                      static_cast<int32_t>(ceil_to(b.x2 + g, g) - x1),
                                      static_cast<int32_t>(ceil_to(b.y2 + g, g) - y1)});
  }
  for (size_t step = 1; step < parts.size(); step *= 2) {
    for (size_t i = 0; i + step < parts.size(); i += 2 * step) parts[i].add(parts[i + step]);
  }
  Region out = std::move(parts.front());
  out.intersect(r.extents());
  return out;
}

// Many small boxes make many small rectangles on the wire; a few larger
// blocks cost less, though they resend some unchanged pixels.
void simplify(Region& r) {
  if (r.box_count() < 5) return;
  Region out = coarsened(r, 12);
  if (out.box_count() >= 5) out = coarsened(r, 16);
  if (!(out == r)) r = std::move(out);
}

}  // namespace

change_tracker_i::~change_tracker_i() = default;

change_tracker::change_tracker() = default;

void change_tracker::add_changed(const Region& region) { changed_.add(region); }

void change_tracker::add_copied(const Region& region, const vexa_abi::Point& offset) {
  if (!copy_enabled_) {
    add_changed(region);
    return;
  }
  if (!region.is_not_empty()) return;

  const Region source = moved(region, {-offset.x, -offset.y});
  const Region chained = intersection(source, copied_);
  if (chained.is_not_empty()) {
    // The new copy reads what the current one wrote: one copy from the
    // current source with the summed offset does both.
    changed_.add(moved(intersection(chained, changed_), offset));
    const Region destination = moved(chained, offset);
    Region lost(region);
    lost.add(copied_);
    lost.subtract(destination);
    changed_.add(lost);
    copied_ = destination;
    delta_ = {delta_.x + offset.x, delta_.y + offset.y};
    return;
  }
  // One copy at a time: the one with the smaller bounding box becomes a
  // change.
  if (bounding_area(copied_) > bounding_area(region)) {
    changed_.add(region);
    return;
  }
  changed_.add(moved(intersection(source, changed_), offset));
  changed_.add(copied_);
  copied_ = region;
  delta_ = offset;
}

void change_tracker::forget_old_history(int64_t now) {
  // A slot is reused when time enters its 200 ms period again, so every
  // period entered since the last call empties its slot; after 1.2 s or
  // more all six are old.
  const int64_t entered = history_period(now) - history_period(last_time_);
  if (entered >= history_slots) {
    for (Region& slot : history_) slot.clear();
  } else {
    for (int64_t p = history_period(last_time_) + 1; p <= history_period(now); ++p) {
      history_[static_cast<size_t>(p % history_slots)].clear();
    }
  }
  last_time_ = now;
}

bool change_tracker::take_changes(const Region& clip, changes_record& out) {
  copied_.subtract(changed_);

  out.changed = intersection(changed_, clip);
  simplify(out.changed);
  out.copied = copied_;
  out.copied.subtract(out.changed);
  out.copied.intersect(clip);
  out.delta = delta_;

  const int64_t now = vexa::relative_time();
  forget_old_history(now);
  history_[history_slot(now)].add(out.changed);

  if (copied_.is_not_empty() && refresh_.is_not_empty()) {
    // What still waits for its refresh moves with the pixels.
    const Region under_source = intersection(refresh_, moved(copied_, {-delta_.x, -delta_.y}));
    refresh_.subtract(under_source);
    refresh_.add(moved(under_source, delta_));
  }

  out.refresh.clear();
  if (refresh_.is_not_empty()) {
    out.refresh = refresh_;
    for (const Region& slot : history_) out.refresh.subtract(slot);
    out.refresh.intersect(clip);
  }
  return out.refresh.is_not_empty() || out.changed.is_not_empty() || out.copied.is_not_empty();
}

Region change_tracker::mark_sent(update_record& update) {
  Region drawn(update.lossless_sent);
  drawn.add(update.copied_sent);
  drawn.add(update.lossy_sent);
  changed_.subtract(drawn);
  copied_.subtract(drawn);

  refresh_.subtract(update.lossless_sent);
  refresh_.subtract(update.backbuffer_sent);
  refresh_.add(update.lossy_sent);

  Region overdrawn(update.lossless_sent);
  overdrawn.add(update.lossy_sent);
  for (auto it = pending_.begin(); it != pending_.end();) {
    it->area.subtract(overdrawn);
    it->done.subtract(overdrawn);
    it->done.add(intersection(update.backbuffer_sent, it->area));
    if (!it->area.is_not_empty()) {
      it = pending_.erase(it);
    } else if (it->done == it->area) {
      update.completed.add(it->area);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (update.lossy_sent.is_not_empty()) pending_.push_back({update.lossy_sent, Region()});
  return drawn;
}

void change_tracker::reset() {
  changed_.clear();
  copied_.clear();
  refresh_.clear();
  for (Region& slot : history_) slot.clear();
  pending_.clear();
}

}  // namespace vskr
