#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vskr {

// Samples of the last 60 seconds in ten buckets of 6 s: count, sum and
// maximum, without allocation. `now` is the millisecond tick.
class stats_window {
public:
  void add(uint64_t value, uint64_t now);
  // Drops the buckets that have fallen out of the window.
  void advance(uint64_t now);

  uint64_t count() const { return count_; }
  uint64_t sum() const { return sum_; }
  uint64_t max() const { return max_; }

private:
  struct bucket {
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t max = 0;
  };
  static constexpr uint64_t k_bucket_ms = 6000;
  static constexpr size_t k_buckets = 10;

  std::array<bucket, k_buckets> buckets_{};
  uint64_t current_ = 0;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
};

// A window together with the totals since the encoder was made, for the
// averages logged when it stops.
struct stats_total {
  void add(uint64_t value, uint64_t now) {
    window.add(value, now);
    total_sum += value;
    ++total_count;
  }
  // total_sum / total_count, or -1 without samples.
  double average() const { return total_count == 0 ? -1.0 : double(total_sum) / double(total_count); }

  stats_window window;
  uint64_t total_sum = 0;
  uint64_t total_count = 0;
};

}  // namespace vskr
