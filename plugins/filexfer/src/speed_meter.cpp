#include "filexfer/speed_meter.h"

#include <algorithm>

#include "base/threads/time.h"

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

void rate_meter::add_sample(int64_t time, int64_t bytes) {
  sampled_total_ += bytes;
  samples_.push_back({time, bytes, sampled_total_});
  age(time);
}

void rate_meter::age(int64_t reference) {
  while (samples_.size() > 2 && reference - samples_.front().time >= k_sample_age) {
    dropped_total_ += samples_.front().bytes;
    samples_.pop_front();
  }
}

int64_t rate_meter::bytes_since(std::deque<sample>::const_iterator first) const {
  if (first == samples_.end()) return 0;
  return sampled_total_ - (first->through - first->bytes);
}

void rate_meter::add_sent(int64_t bytes, bool asks_ack) {
  const int64_t now = vexa::relative_time();
  if (asks_ack) {
    rounds_.push_back({now, -1, 0, bytes});
  } else if (answered_ < rounds_.size()) {
    rounds_[answered_].bytes += bytes;
  }
  add_sample(now, bytes);
}

void rate_meter::add_received(int64_t bytes) { add_sample(vexa::relative_time(), bytes); }

void rate_meter::close_window() {
  const int64_t now = vexa::relative_time();
  // What a walk from the oldest round to the one answered now looks at.
  size_t looked_at = rounds_.size();
  if (answered_ < rounds_.size()) {
    round& open = rounds_[answered_];
    open.delay = now - open.sent;
    ++answered_;
    answered_bytes_ += open.bytes;
    answered_time_ += open.delay - open.paused;
    looked_at = answered_;
  }
  round_rate_ = answered_time_ == 0 ? 0 : answered_bytes_ / answered_time_;
  if (looked_at >= 3) {
    while (rounds_.size() > 3 && now - rounds_.front().sent > k_round_age) {
      const round& oldest = rounds_.front();
      if (oldest.delay >= 0) {
        --answered_;
        answered_bytes_ -= oldest.bytes;
        answered_time_ -= oldest.delay - oldest.paused;
      }
      rounds_.pop_front();
    }
  }
}

void rate_meter::add_idle(int64_t ms) {
  // The unanswered rounds trail: the newest of them is the last.
  if (answered_ < rounds_.size()) rounds_.back().paused += ms;
}

int64_t rate_meter::rate() const {
  if (samples_.empty()) return 0;
  const int64_t elapsed = vexa::relative_time() - samples_.front().time;
  if (elapsed <= 0) return 0;
  return bytes_since(samples_.begin()) / elapsed;
}

int64_t rate_meter::throttle_delay(int64_t limit_kib) const {
  if (limit_kib <= 0) return 0;
  const int64_t now = vexa::relative_time();
  int64_t delays[3] = {0, 0, 0};
  const int64_t windows[3] = {7000, 5000, 2000};
  int64_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    // The window's samples are those no older than it, and they end the
    // list; its first is the oldest.
    const auto first = std::partition_point(samples_.begin(), samples_.end(),
                                            [&](const sample& each) { return now - each.time > windows[i]; });
    const int64_t bytes = bytes_since(first);
    const int64_t oldest = first == samples_.end() ? now : std::min(first->time, now);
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
