#pragma once

#include <cstdint>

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

}  // namespace ft_impl
