#include "vskr/viewer/decoder_statistics.h"

namespace vskr {
namespace {

enum class reading { half_sum, average, maximum };

struct reported {
  const char* name;
  decoder_stat stat;
  reading how;
  const char* description;
};

constexpr reported k_reported[] = {
    {"fps", decoder_stat::fps, reading::half_sum, "avg. of frames per second in 2s interval"},
    {"received_bytes", decoder_stat::received_bytes, reading::half_sum, "bytes per second in 2s interval"},
    {"send_bytes", decoder_stat::send_bytes, reading::half_sum, "bytes per second in 2s interval"},
    {"update_waits", decoder_stat::update_waits, reading::average,
     "avg ms between end frame update to start new update"},
    {"update_waits_max", decoder_stat::update_waits, reading::maximum,
     "max ms between end frame update to start new update"},
    {"update_times", decoder_stat::update_times, reading::average, "avg ms from first frame byte to last frame byte"},
    {"update_times_max", decoder_stat::update_times, reading::maximum,
     "max ms from first frame byte to last frame byte"},
    {"render_times", decoder_stat::render_times, reading::average,
     "avg ms from end of decode to start of rendering pixels on screen"},
    {"render_times_max", decoder_stat::render_times, reading::maximum,
     "max ms from end of decode to start of rendering pixels on screen"},
    {"rect_times", decoder_stat::rect_times, reading::maximum, "max ms for vskr rect decode"},
    {"jpeg_pix", decoder_stat::jpeg_pix, reading::half_sum,
     "avg. of num. of jpeg decoded pixels per sec in 2s interval"},
    {"zrle_pix", decoder_stat::zrle_pix, reading::half_sum,
     "avg. of num. of zrle decoded pixels per sec in 2s interval"},
    {"jpeg_times", decoder_stat::jpeg_times, reading::average, "avg ms for rect jpeg decoded in 2s interval"},
    {"rle_times", decoder_stat::rle_times, reading::average, "avg ms for rle decode step in 2s interval"},
    {"zrle_times", decoder_stat::zrle_times, reading::average, "avg ms for zrle inflate step in 2s interval"},
};

template <size_t... I>
std::array<stats_window, sizeof...(I)> make_windows(std::index_sequence<I...>) {
  return {((void)I, stats_window(decoder_statistics::k_bucket_ms))...};
}

}  // namespace

decoder_statistics::decoder_statistics() : windows_(make_windows(std::make_index_sequence<k_count>())) {}

void decoder_statistics::add(decoder_stat stat, uint64_t value, uint64_t now) {
  const auto index = static_cast<size_t>(stat);
  if (index < k_count) windows_[index].add(value, now);
}

void decoder_statistics::read(std::map<std::string, int32_t>& values, uint64_t now) {
  for (stats_window& window : windows_) window.advance(now);
  for (const reported& r : k_reported) {
    const stats_window& window = windows_[static_cast<size_t>(r.stat)];
    uint64_t value = 0;
    switch (r.how) {
      case reading::half_sum:
        value = window.sum() / 2;
        break;
      case reading::average:
        value = window.average();
        break;
      case reading::maximum:
        value = window.max();
        break;
    }
    values[r.name] = static_cast<int32_t>(value);
  }
}

void decoder_statistics::describe(std::map<std::string, std::string>& descriptions) {
  for (const reported& r : k_reported) descriptions[r.name] = r.description;
}

}  // namespace vskr
