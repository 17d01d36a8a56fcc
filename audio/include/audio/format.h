#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

namespace brenlo {

// Sample types of audio_format::sample_type. Samples are stored in native
// (little-endian) byte order, channels interleaved.
enum audio_sample : uint32_t {
  sample_u8 = 0,     // unsigned 8-bit, silence at 128
  sample_s8 = 1,     // signed 8-bit
  sample_s16 = 2,    // signed 16-bit
  sample_s32 = 3,    // signed 32-bit
  sample_float = 4,  // 32-bit float, full scale at -1.0 .. 1.0
};

// How samples are laid out. A plain value: nothing checks it on
// construction. The factories that take a format from outside (transforms,
// the DSP graph, the WAV decoder) ask valid() and refuse the rest.
class audio_format {
public:
  // Signed 16-bit, 16000 Hz, mono.
  audio_format() = default;
  audio_format(uint32_t sample_type, uint32_t rate, uint32_t channels)
      : sample_type(sample_type), rate(rate), channels(channels) {}
  audio_format(const audio_format&) = default;
  audio_format& operator=(const audio_format&) = default;
  virtual ~audio_format() = default;

  // "rate/bits/channels", as 16000/16/1.
  virtual std::string to_string() const;

  // 0 for a sample type outside the five known ones.
  uint32_t bits_per_sample() const;
  uint32_t bytes_per_sample() const;
  // A known sample type, a rate and at least one channel.
  bool valid() const { return sample_type <= sample_float && rate > 0 && channels > 0; }

  // Compares sample type, rate and channels only, so a frame format equals
  // the plain format of its samples.
  bool operator==(const audio_format& other) const {
    return channels == other.channels && rate == other.rate && sample_type == other.sample_type;
  }
  bool operator!=(const audio_format& other) const { return !(*this == other); }

  uint32_t sample_type = sample_s16;
  uint32_t rate = 16000;
  uint32_t channels = 1;
};

// Signed 16-bit, 1000 Hz, mono: the format that stream buffers and the
// playback mixer start with before the real one is known.
inline audio_format placeholder_format() { return audio_format(sample_s16, 1000, 1); }

// A format with the number of samples per channel of one frame.
class audio_frame_format : public audio_format {
public:
  // Signed 16-bit, 16000 Hz, mono, 320 samples: 20 ms.
  audio_frame_format() : frame_length(320) {}
  // The placeholder format with the given frame length.
  explicit audio_frame_format(uint32_t frame_length)
      : audio_format(placeholder_format()), frame_length(frame_length) {}
  audio_frame_format(const audio_format& format, uint32_t frame_length)
      : audio_format(format), frame_length(frame_length) {}

  // Takes sample type, rate and channels; the frame length stays.
  void set_format(const audio_format& format) {
    sample_type = format.sample_type;
    rate = format.rate;
    channels = format.channels;
  }
  // frame_length × 1000 / rate, truncated; 0 for a rate of 0.
  uint32_t duration_ms() const { return rate == 0 ? 0 : frame_length * 1000 / rate; }
  uint32_t byte_size() const { return bytes_per_sample() * frame_length * channels; }

  uint32_t frame_length;
};

// A format that several owners see at once: a playback device hands its
// format to its sink this way, and a capture device updates it in place.
using shared_audio_format = vexa::refc<audio_format>;

// What jitter buffers hold and hand out: a packet with its time.
struct jitter_packet {
  // Start of the packet in the stream's time unit (milliseconds here).
  uint32_t timestamp = 0;
  // Time the packet covers, same unit.
  uint32_t span = 0;
  // May be empty.
  netbuf data;
};

// A source of samples that a mixer pulls from the playback device's render
// thread. Implementations lock what read shares with their writers.
class i_audio_stream : public virtual vexa::refc_obj_class {
public:
  // Appends up to count sample frames of output_format() to out and
  // returns how many it appended (0 when it has nothing). flag is a hint
  // whose sense the implementation gives: a jitter-buffered stream reads it
  // as "the consumer needs data now"; the plain buffer overwrites it with
  // its end-of-data mark.
  virtual uint32_t read(uint32_t count, netbuf& out, bool& flag) = 0;
  virtual audio_format output_format() = 0;
  // Changes the delivery format. What is held in the old format is
  // dropped; see each implementation.
  virtual void set_output_format(const audio_format& format) = 0;
};

}  // namespace brenlo
