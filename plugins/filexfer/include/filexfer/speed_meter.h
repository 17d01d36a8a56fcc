#pragma once

#include <cstdint>
#include <deque>
#include <memory>

namespace ft_impl {

// The throughput of one run's bytes. A sample sent with an acknowledgement
// request opens a measuring window, which the peer's acknowledgement
// closes; the rate comes from the closed windows. A run touches its meters
// only under its own lock.
class speed_meter {
public:
  virtual ~speed_meter() = default;
  // Bytes handed to the peer; asks_ack opens a window.
  virtual void add_sent(int64_t bytes, bool asks_ack) = 0;
  virtual void add_received(int64_t bytes) = 0;
  // The peer acknowledged: the oldest open window closes.
  virtual void close_window() = 0;
  // Bytes per millisecond over the recent closed windows, idle time left out.
  virtual double throughput() = 0;
  // Time the run spent waiting on purpose, not counted against the rate.
  virtual void add_idle(int64_t ms) = 0;
  // The milliseconds to wait before the next packet to keep to the target
  // rate in bytes per millisecond; 0 for none.
  virtual int64_t delay_ms(double target) = 0;
  // Forgets samples older than 5 s, keeping two.
  virtual void drop_old() = 0;
};

// The meter of a run, on vexa::relative_time(): the samples of the last
// 30 s give the recent rate and the throttle delay, the acknowledgement
// rounds of the last minute the round rate.
class rate_meter final : public speed_meter {
public:
  rate_meter();

  // add_sent: a sample, and a new round when an ack is asked for, else the
  // bytes join the oldest unanswered round.
  void add_sent(int64_t bytes, bool asks_ack) override;
  // A sample alone.
  void add_received(int64_t bytes) override;
  // The oldest unanswered round is answered; the round rate is taken again.
  void close_window() override;
  // The round rate.
  double throughput() override { return static_cast<double>(round_rate_); }
  // Paused time of the newest unanswered round.
  void add_idle(int64_t ms) override;
  // The throttle delay for target bytes per millisecond.
  int64_t delay_ms(double target) override;
  // Ages the samples against 25 s from now.
  void drop_old() override;

  // The kept samples' bytes over the time since the oldest of them, in
  // bytes per millisecond; 0 without a sample or without time passed.
  int64_t rate() const;
  // Bytes per millisecond over the answered rounds.
  int64_t round_rate() const { return round_rate_; }
  // Milliseconds to wait so that the last 7, 5 and 2 s stay within
  // limit_kib KiB per second; 0 for a limit of 0.
  int64_t throttle_delay(int64_t limit_kib) const;
  int64_t dropped_total() const { return dropped_total_; }
  size_t sample_count() const { return samples_.size(); }
  size_t round_count() const { return rounds_.size(); }

private:
  // Samples and rounds are kept in time order, so every question is
  // answered from running totals and a search instead of a scan.
  struct sample {
    int64_t time;
    int64_t bytes;
    int64_t through;  // bytes of every sample up to this one
  };
  struct round {
    int64_t sent;
    int64_t delay;  // -1 while unanswered
    int64_t paused;
    int64_t bytes;
  };

  void age(int64_t reference);
  void add_sample(int64_t time, int64_t bytes);
  // Bytes of the kept samples from the first one at or after since.
  int64_t bytes_since(std::deque<sample>::const_iterator first) const;

  std::deque<sample> samples_;
  int64_t sampled_total_ = 0;
  int64_t dropped_total_ = 0;
  // Rounds are answered oldest first: the answered ones lead.
  std::deque<round> rounds_;
  size_t answered_ = 0;
  int64_t answered_bytes_ = 0;
  int64_t answered_time_ = 0;
  int64_t round_rate_ = 0;
};

// A new rate_meter, as the engine's meter factory.
std::unique_ptr<speed_meter> make_rate_meter();

}  // namespace ft_impl
