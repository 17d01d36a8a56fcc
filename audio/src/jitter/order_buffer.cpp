#include "held_packets.h"
#include "kinds.h"
#include "option_table.h"

namespace brenlo {

namespace {

// Hands packets out in timestamp order as they are asked for, with no
// delay of its own and no options.
class brenlo_order_buffer final : public brenlo_jitter_buffer_common {
public:
  void put(uint16_t, const jitter_packet& packet) override { packets_.put(packet); }

  jitter_status get(jitter_packet& out, int32_t* delay, bool urgent) override {
    if (delay) *delay = 0;
    if (packets_.empty()) {
      if (urgent) return jitter_status::wait;
      out = jitter_packet{};
      return jitter_status::ok;
    }
    // The first packet handed out sets the play position, so a stream whose
    // times do not start at 0 is not one long gap.
    if (!started_) {
      started_ = true;
      play_ = packets_.first_position();
      packets_.set_reference(play_);
    }
    if (packets_.first_position() < play_) {
      const jitter_packet dropped = packets_.take_first();
      out = jitter_packet{dropped.timestamp, dropped.span, netbuf()};
      return jitter_status::late;
    }
    if (urgent && packets_.first_position() > play_) {
      out.timestamp = static_cast<uint32_t>(play_);
      out.span = static_cast<uint32_t>(packets_.first_position() - play_);
      return jitter_status::gap;
    }
    out = packets_.take_first();
    play_ += out.span;
    packets_.set_reference(play_);
    return jitter_status::ok;
  }

private:
  held_packets packets_;
  int64_t play_ = 0;
  bool started_ = false;
};

}  // namespace

vexa::refc_obj<i_audio_jitter_buffer> create_order_buffer() {
  return vexa::refc_obj<i_audio_jitter_buffer>(new brenlo_order_buffer());
}

}  // namespace brenlo
