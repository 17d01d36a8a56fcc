#pragma once

#include <cstdint>

#include "vskr/sharing/stats_window.h"

namespace vskr {

// The encoder's statistics: a 60-second window of 6-second buckets together
// with the totals since the encoder was made, for the averages logged when
// it stops.
struct stats_total {
  static constexpr uint64_t k_bucket_ms = 6000;

  void add(uint64_t value, uint64_t now) {
    window.add(value, now);
    total_sum += value;
    ++total_count;
  }
  // total_sum / total_count, or -1 without samples.
  double average() const { return total_count == 0 ? -1.0 : double(total_sum) / double(total_count); }

  stats_window window{k_bucket_ms};
  uint64_t total_sum = 0;
  uint64_t total_count = 0;
};

}  // namespace vskr
