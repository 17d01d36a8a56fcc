#include "audio/wav_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace brenlo {

namespace {

constexpr int k_riff_header = 12;
constexpr int k_chunk_header = 8;
constexpr uint32_t k_fmt_fields = 16;
// The largest "fmt " body held while it arrives; real ones are 16 to 40.
constexpr uint32_t k_largest_fmt = 64 * 1024;

// Where the parser is in the file.
enum stage : uint32_t {
  stage_riff = 0,  // expecting the RIFF header
  stage_fmt = 1,   // looking for "fmt "
  stage_data = 2,  // looking for "data"
  stage_audio = 3, // inside the audio data
  stage_failed = 4,
};

class wav_decoder_impl : public i_wav_decoder {
public:
  bool ready() override { return ready_; }
  audio_format format() override { return wav_format_; }

  uint32_t process(const netbuf& in, netbuf& out) override {
    if (stage_ == stage_failed) return 0;
    pending_input_.append(in);
    while (true) {
      if (!discard_skipped()) return 0;
      switch (stage_) {
        case stage_riff:
          if (!read_riff_header()) return 0;
          break;
        case stage_fmt:
          if (!find_fmt()) return 0;
          break;
        case stage_data:
          if (!find_data()) return 0;
          break;
        case stage_audio:
          return move_audio(out);
        default:
          return 0;
      }
    }
  }

private:
  // Drops what is left of a chunk being passed over; false while more of
  // it is still to come.
  bool discard_skipped() {
    if (skip_bytes_ == 0) return true;
    const uint64_t held = static_cast<uint64_t>(pending_input_.size());
    if (held < skip_bytes_) {
      pending_input_.clear();
      skip_bytes_ -= held;
      return false;
    }
    pending_input_.erase_front(static_cast<int>(skip_bytes_));
    skip_bytes_ = 0;
    return true;
  }

  void fail() {
    stage_ = stage_failed;
    pending_input_.clear();
  }

  uint32_t number(const unsigned char* p, int bytes) const {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = big_endian_ ? 8 * (bytes - 1 - i) : 8 * i;
      value |= static_cast<uint32_t>(p[i]) << shift;
    }
    return value;
  }

  bool read_riff_header() {
    if (pending_input_.size() < k_riff_header) return false;
    char header[k_riff_header];
    pending_input_.take_front(header, k_riff_header);
    const bool riff = std::memcmp(header, "RIFF", 4) == 0;
    const bool rifx = std::memcmp(header, "RIFX", 4) == 0;
    if ((!riff && !rifx) || std::memcmp(header + 8, "WAVE", 4) != 0) {
      fail();
      return false;
    }
    big_endian_ = rifx;
    stage_ = stage_fmt;
    return true;
  }

  // The next chunk header when it is there: its id and body size.
  bool peek_chunk(char (&id)[4], uint32_t& size) const {
    if (pending_input_.size() < k_chunk_header) return false;
    unsigned char header[k_chunk_header];
    pending_input_.copy_front(reinterpret_cast<char*>(header), k_chunk_header);
    std::memcpy(id, header, 4);
    size = number(header + 4, 4);
    return true;
  }

  // Passes over the chunk whose header is next, body and pad byte.
  void skip_chunk(uint32_t size) { skip_bytes_ = k_chunk_header + static_cast<uint64_t>(size) + (size & 1); }

  bool find_fmt() {
    char id[4];
    uint32_t size = 0;
    if (!peek_chunk(id, size)) return false;
    if (std::memcmp(id, "fmt ", 4) != 0) {
      skip_chunk(size);
      return true;
    }
    if (size < k_fmt_fields || size > k_largest_fmt) {
      fail();
      return false;
    }
    if (static_cast<uint32_t>(pending_input_.size()) < k_chunk_header + size) return false;
    unsigned char chunk[k_chunk_header + k_fmt_fields];
    pending_input_.take_front(reinterpret_cast<char*>(chunk), sizeof chunk);
    const unsigned char* body = chunk + k_chunk_header;
    const uint32_t tag = number(body, 2);
    const uint32_t channels = number(body + 2, 2);
    const uint32_t rate = number(body + 4, 4);
    const uint32_t bits = number(body + 14, 2);
    // 8-bit WAVE samples are unsigned, 16-bit ones signed; other sizes
    // would need a conversion of their own.
    if ((tag != 0 && tag != 1) || (bits != 8 && bits != 16) || channels == 0 || rate == 0) {
      fail();
      return false;
    }
    wav_format_ = audio_format(bits == 8 ? sample_u8 : sample_s16, rate, channels);
    skip_bytes_ = size - k_fmt_fields + (size & 1);
    stage_ = stage_data;
    return true;
  }

  bool find_data() {
    char id[4];
    uint32_t size = 0;
    if (!peek_chunk(id, size)) return false;
    if (std::memcmp(id, "data", 4) != 0) {
      skip_chunk(size);
      return true;
    }
    pending_input_.erase_front(k_chunk_header);
    data_left_ = size;
    ready_ = true;
    stage_ = stage_audio;
    return true;
  }

  uint32_t move_audio(netbuf& out) {
    const bool swap = big_endian_ && wav_format_.sample_type == sample_s16;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(pending_input_.size()), data_left_);
    // A 16-bit RIFX sample is turned round whole: an odd byte waits for its
    // partner (and is dropped with the rest when the chunk ends there).
    if (swap) n &= ~uint64_t{1};
    uint32_t moved = 0;
    if (n > 0) {
      const int count = static_cast<int>(n);
      if (swap) {
        char* to = out.allocate_back(count);
        pending_input_.take_front(to, count);
        for (int i = 0; i + 1 < count; i += 2) std::swap(to[i], to[i + 1]);
      } else {
        out.append(netbuf(pending_input_, 0, count));
        pending_input_.erase_front(count);
      }
      data_left_ -= n;
      moved = static_cast<uint32_t>(n);
    }
    // Whatever follows the data chunk is not audio.
    if (data_left_ == 0 || (swap && data_left_ == 1)) pending_input_.clear();
    return moved;
  }

  uint32_t stage_ = stage_riff;
  uint64_t data_left_ = 0;
  bool ready_ = false;
  audio_format wav_format_;
  // Bytes still to be dropped of a chunk passed over. A chunk's size with
  // its header and pad byte does not fit 32 bits.
  uint64_t skip_bytes_ = 0;
  bool big_endian_ = false;
  netbuf pending_input_;
};

}  // namespace

vexa::refc_obj<i_wav_decoder> create_wav_decoder() { return vexa::refc_obj<i_wav_decoder>(new wav_decoder_impl()); }

}  // namespace brenlo
