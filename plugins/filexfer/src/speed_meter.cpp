#include "filexfer/speed_meter.h"

#include "base/time.h"

namespace ft_impl {

namespace {

// Samples this old against the reference go, two always stay.
constexpr int64_t k_sample_age = 30001;
// Trimming ages against a reference this far ahead, so that about the last
// 5 s remain.
constexpr int64_t k_trim_ahead = 25000;
// Answered rounds older than this go once three were looked at, three
// always stay.
constexpr int64_t k_round_age = 60000;

}  // namespace

rate_meter::rate_meter() = default;

void rate_meter::age(int64_t reference) {
  while (samples_.size() > 2 && reference - samples_.front().time >= k_sample_age) {
    dropped_total_ += samples_.front().bytes;
    samples_.pop_front();
  }
}

void rate_meter::add_sent(int64_t bytes, bool asks_ack) {
  const int64_t now = vexa::relative_time();
  samples_.push_back({now, bytes});
  if (asks_ack) {
    rounds_.push_back({now, -1, 0, bytes});
  } else {
    for (round& open : rounds_) {
      if (open.delay < 0) {
        open.bytes += bytes;
        break;
      }
    }
  }
  age(now);
}

void rate_meter::add_received(int64_t bytes) {
  const int64_t now = vexa::relative_time();
  samples_.push_back({now, bytes});
  age(now);
}

void rate_meter::close_window() {
  const int64_t now = vexa::relative_time();
  int64_t bytes = 0;
  int64_t time = 0;
  size_t looked_at = 0;
  for (round& each : rounds_) {
    ++looked_at;
    if (each.delay < 0) {
      each.delay = now - each.sent;
      bytes += each.bytes;
      time += each.delay - each.paused;
      break;
    }
    bytes += each.bytes;
    time += each.delay - each.paused;
  }
  round_rate_ = time == 0 ? 0 : bytes / time;
  if (looked_at >= 3) {
    while (rounds_.size() > 3 && now - rounds_.front().sent > k_round_age) rounds_.pop_front();
  }
}

void rate_meter::add_idle(int64_t ms) {
  for (auto newest = rounds_.rbegin(); newest != rounds_.rend(); ++newest) {
    if (newest->delay < 0) {
      newest->paused += ms;
      return;
    }
  }
}

int64_t rate_meter::rate() const {
  if (samples_.empty()) return 0;
  const int64_t elapsed = vexa::relative_time() - samples_.front().time;
  if (elapsed <= 0) return 0;
  int64_t bytes = 0;
  for (const sample& each : samples_) bytes += each.bytes;
  return bytes / elapsed;
}

int64_t rate_meter::throttle_delay(int64_t limit_kib) const {
  if (limit_kib <= 0) return 0;
  const int64_t now = vexa::relative_time();
  int64_t delays[3] = {0, 0, 0};
  const int64_t windows[3] = {7000, 5000, 2000};
  int64_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    int64_t bytes = 0;
    int64_t oldest = now;
    for (const sample& each : samples_) {
      if (now - each.time > windows[i]) continue;
      bytes += each.bytes;
      if (each.time < oldest) oldest = each.time;
    }
    const int64_t elapsed = now - oldest;
    const int64_t per_second = elapsed > 0 ? bytes * 1000 / elapsed : 0;
    delays[i] = per_second / 1024 > limit_kib ? (per_second - limit_kib * 1024) / limit_kib : previous;
    previous = delays[i];
  }
  return (delays[0] + 2 * delays[1] + delays[2]) / 4;
}

int64_t rate_meter::delay_ms(double target) {
  // The run's limit is in bytes per millisecond, the throttle's in KiB per
  // second; a limit below one KiB per second still throttles.
  const int64_t limit_kib = static_cast<int64_t>(target * 1000 / 1024);
  return throttle_delay(limit_kib > 0 ? limit_kib : (target > 0 ? 1 : 0));
}

void rate_meter::drop_old() { age(vexa::relative_time() + k_trim_ahead); }

std::unique_ptr<speed_meter> make_rate_meter() { return std::make_unique<rate_meter>(); }

}  // namespace ft_impl
