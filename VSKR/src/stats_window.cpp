#include "vskr/stats_window.h"

#include <algorithm>

namespace vskr {

void stats_window::advance(uint64_t now) {
  const uint64_t b = now / k_bucket_ms;
  if (b - current_ < k_buckets + 1) {
    bool lost_max = false;
    for (uint64_t number = current_ + 1; number <= b; ++number) {
      current_ = number;
      bucket& old = buckets_[number % k_buckets];
      count_ -= old.count;
      sum_ -= old.sum;
      lost_max = lost_max || old.max == max_;
      old = bucket{};
    }
    if (lost_max) {
      max_ = 0;
      for (const bucket& kept : buckets_) max_ = std::max(max_, kept.max);
    }
    return;
  }
  // Eleven buckets or more have passed, or the clock went backwards.
  buckets_.fill(bucket{});
  count_ = sum_ = max_ = 0;
  current_ = b;
}

void stats_window::add(uint64_t value, uint64_t now) {
  advance(now);
  bucket& in = buckets_[current_ % k_buckets];
  ++in.count;
  in.sum += value;
  in.max = std::max(in.max, value);
  ++count_;
  sum_ += value;
  max_ = std::max(max_, value);
}

}  // namespace vskr
