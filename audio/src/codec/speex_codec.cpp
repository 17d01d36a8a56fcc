#include "audio/speex_codec.h"

#include <speex/speex.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/format.h"
#include "base/core/exception.h"

namespace brenlo {

namespace {

constexpr spx_int32_t k_rate = 16000;
constexpr spx_int32_t k_bitrate = 16000;
// No wideband frame comes near it; it bounds what one length may claim.
constexpr uint32_t k_largest_frame = 1500;

// What the encoder and decoder share: the format, speex's bit buffer and
// the float frame that speex works on.
struct speex_codec_data {
  speex_codec_data() { speex_bits_init(&bits); }
  ~speex_codec_data() { speex_bits_destroy(&bits); }
  speex_codec_data(const speex_codec_data&) = delete;
  speex_codec_data& operator=(const speex_codec_data&) = delete;

  void size_frame(void* state, int (*ctl)(void*, int, void*)) {
    spx_int32_t frame_size = 0;
    ctl(state, SPEEX_GET_FRAME_SIZE, &frame_size);
    format.frame_length = static_cast<uint32_t>(frame_size);
    frame_samples = format.channels * format.frame_length;
    frame_bytes = format.byte_size();
    samples.assign(frame_samples, 0.0f);
  }

  audio_frame_format format;
  SpeexBits bits{};
  std::vector<float> samples;
  uint32_t frame_samples = 0;
  uint32_t frame_bytes = 0;
};

class speex_encoder final : public i_audio_codec, private speex_codec_data {
public:
  speex_encoder() : state_(speex_encoder_init(&speex_wb_mode)) {
    if (!state_) throw vexa::exception::function("speex_encoder_init");
    spx_int32_t rate = k_rate;
    speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &rate);
    size_frame(state_, &speex_encoder_ctl);
    spx_int32_t bitrate = k_bitrate;
    speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &bitrate);
    taken_.resize(frame_samples);
  }
  ~speex_encoder() override { speex_encoder_destroy(state_); }

  uint32_t process(const netbuf& in, netbuf& out) override {
    netbuf rest(in);
    uint32_t appended = 0;
    // A byte that holds no whole sample is dropped.
    while (rest.size() >= 2) {
      const int wanted = static_cast<int>(frame_samples - fill_);
      const int taken = rest.take_front(reinterpret_cast<char*>(taken_.data()), wanted * 2) / 2;
      for (int k = 0; k < taken; ++k) samples[fill_ + k] = taken_[k];
      fill_ += static_cast<uint32_t>(taken);
      if (fill_ == frame_samples) {
        fill_ = 0;
        appended += encode(out);
      }
    }
    return appended;
  }

private:
  uint32_t encode(netbuf& out) {
    speex_bits_reset(&bits);
    speex_encode(state_, samples.data(), &bits);
    const int bytes = speex_bits_nbytes(&bits);
    if (bytes <= 0) return 0;
    netbuf frame;
    char* room = frame.allocate_back(4 + bytes);
    const int written = speex_bits_write(&bits, room + 4, bytes);
    frame.erase_back(bytes - written);
    const uint32_t length = static_cast<uint32_t>(written);
    const unsigned char prefix[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 24)};
    std::memcpy(room, prefix, 4);
    const uint32_t size = static_cast<uint32_t>(frame.size());
    out.append_move(frame);
    return size;
  }

  void* state_;
  uint32_t fill_ = 0;
  std::vector<int16_t> taken_;
};

class speex_decoder final : public i_audio_codec, private speex_codec_data {
public:
  speex_decoder() : state_(speex_decoder_init(&speex_wb_mode)) {
    if (!state_) throw vexa::exception::function("speex_decoder_init");
    spx_int32_t rate = k_rate;
    speex_decoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &rate);
    size_frame(state_, &speex_decoder_ctl);
  }
  ~speex_decoder() override { speex_decoder_destroy(state_); }

  uint32_t process(const netbuf& in, netbuf& out) override {
    if (in.empty()) {
      // No bits: speex conceals one lost frame.
      speex_decode(state_, nullptr, samples.data());
      append_frame(out);
      return frame_bytes;
    }
    const char* data = nullptr;
    int size = 0;
    in.whole(data, size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const uint64_t total = static_cast<uint64_t>(size);
    uint64_t at = 0;
    uint32_t consumed = 0;
    while (total - at >= 5) {
      const uint32_t length = uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
                              uint32_t{bytes[at + 3]} << 24;
      if (length == 0 || length > k_largest_frame || length > total - at - 4) break;
      speex_bits_read_from(&bits, const_cast<char*>(data + at + 4), static_cast<int>(length));
      // What speex leaves in the frame is played even when it reports the
      // bits as corrupt: the peer hears a glitch, not a hole.
      speex_decode(state_, &bits, samples.data());
      append_frame(out);
      at += 4 + length;
      consumed += 4 + length;
    }
    return consumed;
  }

private:
  void append_frame(netbuf& out) {
    auto* target = out.allocate_back(static_cast<int>(frame_bytes));
    // Locals: the stores through target could alias the members, which
    // would have them reloaded for every sample.
    const float* frame = samples.data();
    const uint32_t count = frame_samples;
    for (uint32_t i = 0; i < count; ++i) {
      float x = frame[i];
      x = x < -32000.0f ? -32000.0f : (x > 32000.0f ? 32000.0f : x);
      // NaN from a corrupt frame: silence.
      const int16_t value = std::isnan(x) ? 0 : static_cast<int16_t>(std::floor(x + 0.5f));
      std::memcpy(target + 2 * i, &value, 2);
    }
  }

  void* state_;
};

}  // namespace

vexa::refc_obj<i_audio_codec> create_speex_encoder() { return vexa::refc_obj<i_audio_codec>(new speex_encoder()); }

vexa::refc_obj<i_audio_codec> create_speex_decoder() { return vexa::refc_obj<i_audio_codec>(new speex_decoder()); }

}  // namespace brenlo
