#include <algorithm>

#include "held_packets.h"
#include "kinds.h"
#include "option_table.h"

namespace brenlo {

namespace {

// Holds packets back until a target delay is buffered, then plays them in
// order; the target grows by a percentage when the consumer runs dry and
// shrinks when more than a packet's worth lies above it for long enough.
class brenlo_jitter_buffer final : public brenlo_jitter_buffer_common {
public:
  brenlo_jitter_buffer() {
    add_option("delay_ms", {"Buffer delay", 60, 2000, [this] { return target_delay_; }, nullptr});
    add_option("delay_ms_min", {"Buffer minimum delay", 60, 2000, [this] { return minimum_; },
                                [this](int32_t v) { return set_minimum(static_cast<uint32_t>(v)); }});
    add_option("delay_ms_max", {"Buffer maximum delay", 60, 2000, [this] { return maximum_; },
                                [this](int32_t v) {
                                  maximum_ = static_cast<uint32_t>(v);
                                  minimum_ = std::min(minimum_, maximum_);
                                  target_delay_ = std::min(target_delay_, maximum_);
                                  return 0;
                                }});
    add_option("delay_ms_underrun", {"Buffer underrun threshold", 0, 200, [this] { return underrun_; },
                                     [this](int32_t v) {
                                       if (v > static_cast<int32_t>(minimum_)) set_minimum(static_cast<uint32_t>(v));
                                       underrun_ = static_cast<uint32_t>(v);
                                       return 0;
                                     }});
    add_option("delay_pct_inc", {"Buffer increase step percent", 100, 200, [this] { return increase_pct_; },
                                 [this](int32_t v) { return store(increase_pct_, v); }});
    add_option("delay_pct_dec", {"Buffer decrease step percent", 1, 100, [this] { return decrease_pct_; },
                                 [this](int32_t v) { return store(decrease_pct_, v); }});
    add_option("delay_ms_inc_to", {"Buffer increase timeout", 0, 60000, [this] { return increase_timeout_; },
                                   [this](int32_t v) { return store(increase_timeout_, v); }});
    add_option("delay_ms_dec_to", {"Buffer decrease timeout", 0, 60000, [this] { return decrease_timeout_; },
                                   [this](int32_t v) { return store(decrease_timeout_, v); }});
  }

  void put(uint16_t, const jitter_packet& packet) override { packets_.put(packet); }

  jitter_status get(jitter_packet& out, int32_t* delay, bool urgent) override {
    // Before playout starts there is no play position, so nothing is late.
    if (started_ && !packets_.empty() && packets_.first_position() < play_) {
      const jitter_packet dropped = packets_.take_first();
      out = jitter_packet{dropped.timestamp, dropped.span, netbuf()};
      return jitter_status::late;
    }
    report(delay);
    if (packets_.empty()) {
      if (buffering_) return jitter_status::wait;
      if (urgent) {
        buffering_ = true;
        if (play() - last_adjust_ > increase_timeout_) increase();
        return jitter_status::wait;
      }
      out = jitter_packet{};
      return jitter_status::ok;
    }
    if (buffering_) {
      if (packets_.buffered() < target_delay_) return jitter_status::wait;
      buffering_ = false;
      started_ = true;
      move_play(packets_.first_position());
    }
    if (urgent && packets_.first_position() > play_) {
      out.timestamp = play();
      out.span = static_cast<uint32_t>(packets_.first_position() - play_);
      return jitter_status::gap;
    }
    if (packets_.buffered() > packets_.first().span + underrun_) {
      if (play() - last_adjust_ >= decrease_timeout_ && target_delay_ > minimum_) {
        target_delay_ = std::max(target_delay_ * decrease_pct_ / 100, minimum_);
        last_adjust_ = play();
      }
    } else if (urgent) {
      if (play() - last_adjust_ >= increase_timeout_) increase();
    } else if (target_delay_ > packets_.buffered()) {
      // Hold back while below the target and nobody is waiting.
      out = jitter_packet{play(), 0, netbuf()};
      return jitter_status::ok;
    }
    out = packets_.take_first();
    move_play(play_ + out.span);
    report(delay);
    return jitter_status::ok;
  }

private:
  static int32_t store(uint32_t& field, int32_t v) {
    field = static_cast<uint32_t>(v);
    return 0;
  }

  int32_t set_minimum(uint32_t v) {
    minimum_ = v;
    maximum_ = std::max(maximum_, minimum_);
    target_delay_ = std::max(target_delay_, minimum_);
    return 0;
  }

  void increase() {
    if (target_delay_ >= maximum_) return;
    target_delay_ = std::min(target_delay_ * increase_pct_ / 100, maximum_);
    last_adjust_ = play();
  }

  void report(int32_t* delay) const {
    if (delay) *delay = static_cast<int32_t>(packets_.buffered() - target_delay_);
  }

  uint32_t play() const { return static_cast<uint32_t>(play_); }
  void move_play(int64_t position) {
    play_ = position;
    packets_.set_reference(play_);
  }

  held_packets packets_;
  bool buffering_ = true;
  bool started_ = false;
  int64_t play_ = 0;
  uint32_t last_adjust_ = 0;
  // 0 until an option moves it: the adaptation only multiplies it.
  uint32_t target_delay_ = 0;
  uint32_t minimum_ = 240;
  uint32_t maximum_ = 2000;
  uint32_t underrun_ = 0;
  uint32_t increase_pct_ = 125;
  uint32_t decrease_pct_ = 85;
  uint32_t decrease_timeout_ = 2500;
  uint32_t increase_timeout_ = 0;
};

}  // namespace

vexa::refc_obj<i_audio_jitter_buffer> create_adaptive_buffer() {
  return vexa::refc_obj<i_audio_jitter_buffer>(new brenlo_jitter_buffer());
}

}  // namespace brenlo
