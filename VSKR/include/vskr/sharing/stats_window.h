#pragma once

#include <array>
#include <cstdint>

namespace vskr {

// A sliding window over timed samples: ten buckets of bucket_ms each keep
// the count, sum and largest value of the samples of their span, and the
// window keeps the totals of all ten, so the last 10 x bucket_ms are read
// without walking the samples. Plain data without a lock; times are the
// relative clock's milliseconds.
class stats_window {
public:
  explicit stats_window(uint64_t bucket_ms) : bucket_ms_(bucket_ms) {}

  // Drops the buckets that have left the window by now. A clock that went
  // back, or a gap of more than ten buckets, empties the whole window.
  void advance(uint64_t now);
  void add(uint64_t value, uint64_t now);

  uint64_t count() const { return count_; }
  uint64_t sum() const { return sum_; }
  uint64_t max() const { return max_; }
  // sum / count, 0 without samples.
  uint64_t average() const { return count_ ? sum_ / count_ : 0; }

private:
  struct bucket {
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t max = 0;
  };
  static constexpr uint64_t k_buckets = 10;

  uint64_t bucket_ms_;
  std::array<bucket, k_buckets> buckets_{};
  uint64_t step_ = 0;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
};

}  // namespace vskr
