#include <speex/speex_jitter.h>

#include <algorithm>

#include "base/threads/locks.h"
#include "kinds.h"
#include "option_table.h"

namespace brenlo {

namespace {

// Every packet is one 20 ms speech frame: the step of the speex state, the
// span asked of it and the loss check all use it.
constexpr uint32_t k_frame_span = 20;

// The speex jitter algorithm behind the common interface. Speex keeps a
// copy of each packet's bytes itself: handing it arrays of ours with a
// destroy callback would leak every packet it finds hopelessly late, which
// it neither stores nor destroys, and a peer's stale packets would then
// grow the process without bound.
class speex_jitter_buffer final : public brenlo_jitter_buffer_common {
public:
  speex_jitter_buffer() : state_(jitter_buffer_init(k_frame_span)) {
    if (!state_) throw vexa::exception::function("jitter_buffer_init");
    ctl_set(JITTER_BUFFER_SET_MARGIN, 160);
    ctl_set(JITTER_BUFFER_SET_MAX_LATE_RATE, 3);
    add_ctl_option("margin", "Buffer low margin", 0, 500, JITTER_BUFFER_GET_MARGIN, JITTER_BUFFER_SET_MARGIN);
    add_ctl_option("max_late_rate", "Maximum rate of late packets", 1, 100, JITTER_BUFFER_GET_MAX_LATE_RATE,
                   JITTER_BUFFER_SET_MAX_LATE_RATE);
    add_ctl_option("delay_size", "Delay size", 20, 200, JITTER_BUFFER_GET_DELAY_STEP, JITTER_BUFFER_SET_DELAY_STEP);
    add_ctl_option("concealment_size", "Concealment size", 20, 200, JITTER_BUFFER_GET_CONCEALMENT_SIZE,
                   JITTER_BUFFER_SET_CONCEALMENT_SIZE);
  }
  ~speex_jitter_buffer() override { jitter_buffer_destroy(state_); }

  void put(uint16_t sequence, const jitter_packet& packet) override {
    const vexa::rec_lock lock(mutex_);
    const char* bytes = nullptr;
    int length = 0;
    packet.data.whole(bytes, length);
    JitterBufferPacket speex_packet{};
    // Speex copies the bytes and never writes through the pointer.
    speex_packet.data = const_cast<char*>(bytes);
    speex_packet.len = static_cast<spx_uint32_t>(length);
    speex_packet.timestamp = packet.timestamp;
    speex_packet.span = packet.span;
    speex_packet.sequence = sequence;
    speex_packet.user_data = 0;
    largest_ = std::max(largest_, length);
    buffered_ += packet.span;
    jitter_buffer_put(state_, &speex_packet);
  }

  jitter_status get(jitter_packet& out, int32_t* delay, bool) override {
    if (delay) *delay = 0;
    const vexa::rec_lock lock(mutex_);
    spx_int32_t available = 0;
    jitter_buffer_ctl(state_, JITTER_BUFFER_GET_AVAILABLE_COUNT, &available);
    const uint32_t held = static_cast<uint32_t>(available) * k_frame_span;
    // Speex drops packets it finds too late without telling: what was put
    // and is no longer held is written off once, as one late report.
    if (buffered_ > held) {
      out = jitter_packet{0, buffered_ - held, netbuf()};
      buffered_ = held;
      return jitter_status::late;
    }
    // Packets of another span than the frame's leave the count off the
    // other way; there is nothing lost to report then.
    buffered_ = held;

    // Room for the largest packet held, so speex never has to cut one.
    netbuf data;
    JitterBufferPacket speex_packet{};
    speex_packet.data = data.allocate_back(largest_);
    speex_packet.len = static_cast<spx_uint32_t>(largest_);
    const int result = jitter_buffer_get(state_, &speex_packet, k_frame_span, nullptr);
    jitter_buffer_tick(state_);
    if (result == JITTER_BUFFER_OK) {
      data.erase_back(largest_ - static_cast<int>(speex_packet.len));
      out.timestamp = speex_packet.timestamp;
      out.span = speex_packet.span;
      out.data = std::move(data);
      buffered_ = buffered_ > out.span ? buffered_ - out.span : 0;
      return jitter_status::ok;
    }
    if ((result == JITTER_BUFFER_MISSING || result == JITTER_BUFFER_INSERTION) && available > 0) {
      out.timestamp = 0;
      out.span = speex_packet.span;
      out.data.clear();
      return jitter_status::gap;
    }
    return jitter_status::wait;
  }

private:
  void ctl_set(int request, spx_int32_t value) { jitter_buffer_ctl(state_, request, &value); }

  void add_ctl_option(const char* name, const char* description, int32_t minimum, int32_t maximum, int get_request,
                      int set_request) {
    add_option(name, {description, minimum, maximum,
                      [this, get_request] {
                        const vexa::rec_lock lock(mutex_);
                        spx_int32_t value = 0;
                        jitter_buffer_ctl(state_, get_request, &value);
                        return static_cast<uint32_t>(value);
                      },
                      [this, set_request](int32_t value) {
                        const vexa::rec_lock lock(mutex_);
                        spx_int32_t argument = value;
                        return static_cast<int32_t>(jitter_buffer_ctl(state_, set_request, &argument));
                      }});
  }

  vexa::rec_mutex mutex_;
  JitterBuffer* state_;
  // Sum of the spans put and neither handed out nor written off.
  uint32_t buffered_ = 0;
  // Bytes of the largest packet put.
  int largest_ = 0;
};

}  // namespace

vexa::refc_obj<i_audio_jitter_buffer> create_speex_kind_buffer() {
  return vexa::refc_obj<i_audio_jitter_buffer>(new speex_jitter_buffer());
}

}  // namespace brenlo
