#include "vskr/sharing/stats_window.h"

#include <algorithm>

namespace vskr {

void stats_window::advance(uint64_t now) {
  const uint64_t step = now / bucket_ms_;
  // Unsigned, so a step in the past also counts as too far.
  if (step - step_ > k_buckets) {
    buckets_ = {};
    step_ = step;
    count_ = sum_ = max_ = 0;
    return;
  }
  bool max_dropped = false;
  while (step_ < step) {
    bucket& b = buckets_[++step_ % k_buckets];
    count_ -= b.count;
    sum_ -= b.sum;
    max_dropped = max_dropped || b.max == max_;
    b = {};
  }
  if (max_dropped) {
    max_ = 0;
    for (const bucket& b : buckets_) max_ = std::max(max_, b.max);
  }
}

void stats_window::add(uint64_t value, uint64_t now) {
  advance(now);
  bucket& b = buckets_[step_ % k_buckets];
  ++b.count;
  b.sum += value;
  b.max = std::max(b.max, value);
  ++count_;
  sum_ += value;
  max_ = std::max(max_, value);
}

}  // namespace vskr
