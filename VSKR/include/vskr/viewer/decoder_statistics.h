#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "vskr/sharing/stats_window.h"

// The viewer's rolling statistics of its traffic and timing over the last
// two seconds, as a debug panel shows them.

namespace vskr {

// The decoder's statistics; the numbers are what posted statistic reports
// carry.
enum class decoder_stat : int32_t {
  received_bytes = 0,  // bytes of every delivery from the sharing side
  send_bytes = 1,      // bytes of every send to the sharing side
  update_waits = 2,    // ms from the last request or update end to an update's start
  update_times = 3,    // ms from an update's start to its end
  render_times = 4,    // ms a presented frame took to be shown
  rect_times = 5,      // ms to read and draw one rectangle
  fps = 6,             // 1 per update
  jpeg_pix = 7,        // nothing adds to it
  jpeg_times = 8,      // ms to read and draw one JPG rectangle
  zrle_pix = 9,        // nothing adds to it
  unused = 10,         // nothing adds to it, nothing reports it
  rle_times = 11,      // ms of one ZRLE rectangle's run-length step
  zrle_times = 12,     // ms of one ZRLE rectangle's inflate step
};

class decoder_statistics {
public:
  decoder_statistics();

  // A statistic number outside the table is ignored.
  void add(decoder_stat stat, uint64_t value, uint64_t now);

  // Inserts the 15 reported names with their values as of now; buckets
  // older than two seconds no longer count. Rates are per second.
  void read(std::map<std::string, int32_t>& values, uint64_t now);
  // Inserts the 15 reported names with their descriptions.
  static void describe(std::map<std::string, std::string>& descriptions);

  // Ten buckets of 200 ms.
  static constexpr uint64_t k_bucket_ms = 200;

private:
  static constexpr size_t k_count = 13;
  std::array<stats_window, k_count> windows_;
};

}  // namespace vskr
