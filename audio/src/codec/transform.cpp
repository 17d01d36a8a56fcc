#include "audio/transform.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/core/exception.h"

namespace brenlo {

namespace {

// What one call may append: a count from outside (a rate, a channel count,
// a chunk length) never sizes an allocation beyond it.
constexpr uint64_t k_call_cap = 16u << 20;

void check_cap(uint64_t bytes) {
  if (bytes > k_call_cap) throw vexa::exception("too_much_data");
}

template <class S>
S load(const char* p) {
  S value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void store(char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

template <class X>
X clamp(X x, X low, X high) {
  return x < low ? low : (x > high ? high : x);
}

// A float sample scaled to 16 bits, truncated toward zero. NaN counts as
// silence: casting it would be undefined.
int16_t float_to_s16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(clamp(x, -1.0f, 1.0f) * 32767.0f);
}

// One sample when the channel counts are equal.
template <class S, class T>
T convert_one(S x) {
  if constexpr (std::is_same_v<T, int16_t>) {
    if constexpr (std::is_same_v<S, uint8_t>) return static_cast<int16_t>((x - 128) * 256);
    if constexpr (std::is_same_v<S, int8_t>) return static_cast<int16_t>(x * 256);
    if constexpr (std::is_same_v<S, int16_t>) return x;
    if constexpr (std::is_same_v<S, int32_t>) return static_cast<int16_t>(x / 65536);
    if constexpr (std::is_same_v<S, float>) return float_to_s16(x);
  } else {
    if constexpr (std::is_same_v<S, uint8_t>) return static_cast<float>(x - 128) / 128.0f;
    if constexpr (std::is_same_v<S, int8_t>) return static_cast<float>(x) / 128.0f;
    if constexpr (std::is_same_v<S, int16_t>) return static_cast<float>(x) / 32767.0f;
  }
}

// The sum of one input frame's samples, written to every output channel.
// IN fixes the channel count when it is not 0; up to two samples of 8 or
// 16 bits cannot overflow a 32-bit sum, which lets the loop vectorise.
template <class S, class T, uint32_t IN>
T convert_frame(const char* frame, uint32_t channels) {
  using sum_t = std::conditional_t<std::is_same_v<S, float>, float,
                                   std::conditional_t<(IN > 0 && IN <= 2 && sizeof(S) <= 2), int32_t, int64_t>>;
  if constexpr (IN > 0) channels = IN;
  sum_t sum = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    const S x = load<S>(frame + c * sizeof(S));
    if constexpr (std::is_same_v<S, uint8_t>) {
      sum += x - 128;
    } else {
      sum += x;
    }
  }
  if constexpr (std::is_same_v<T, int16_t>) {
    if constexpr (std::is_same_v<S, uint8_t> || std::is_same_v<S, int8_t>) {
      return static_cast<int16_t>(clamp<sum_t>(sum * 256, -32767, 32767));
    }
    if constexpr (std::is_same_v<S, int16_t>) return static_cast<int16_t>(clamp<sum_t>(sum, -32767, 32767));
    if constexpr (std::is_same_v<S, int32_t>) {
      if (sum > 2147483647) return 32767;
      if (sum < -2147483647) return -32767;
      return static_cast<int16_t>(sum / 65536);
    }
    if constexpr (std::is_same_v<S, float>) return float_to_s16(sum);
  } else {
    if constexpr (std::is_same_v<S, uint8_t>) return static_cast<float>(clamp<sum_t>(sum, -128, 128)) / 128.0f;
    if constexpr (std::is_same_v<S, int8_t>) return static_cast<float>(clamp<sum_t>(sum, -127, 128)) / 128.0f;
    if constexpr (std::is_same_v<S, int16_t>) return static_cast<float>(clamp<sum_t>(sum, -32767, 32767)) / 32767.0f;
  }
}

// Frames of in_channels samples into frames of out_channels. IN and OUT
// fix the counts when they are not 0, so that the layouts devices use
// most compile to loops without inner branches.
template <class S, class T, uint32_t IN, uint32_t OUT>
void convert_frames(const char* data, uint64_t frames, uint32_t in_channels, uint32_t out_channels, char* target) {
  if constexpr (IN > 0) in_channels = IN;
  if constexpr (OUT > 0) out_channels = OUT;
  for (uint64_t f = 0; f < frames; ++f) {
    const T value = convert_frame<S, T, IN>(data + f * in_channels * sizeof(S), in_channels);
    for (uint32_t c = 0; c < out_channels; ++c) store(target + (f * out_channels + c) * sizeof(T), value);
  }
}

// Sample type and channel count at one rate.
template <class S, class T>
class sample_format_transform final : public i_audio_transform {
public:
  sample_format_transform(uint32_t in_channels, uint32_t out_channels)
      : in_channels_(in_channels), out_channels_(out_channels) {}

  uint32_t process(const netbuf& in, netbuf& out) override {
    return convert(in, [&](uint64_t bytes) { return out.allocate_back(static_cast<int>(bytes)); });
  }

  // Converts every chunk of in into the room that room(bytes) returns and
  // gives the bytes converted.
  template <class Room>
  uint32_t convert(const netbuf& in, Room room) {
    uint64_t appended = 0;
    for (netbuf::iterator it(in); it.valid(); it.next()) {
      const char* data = nullptr;
      int length = 0;
      it.get(data, length);
      if (sizeof(S) > 1 && length % sizeof(S) != 0) throw vexa::exception("unaligned_netbuf");
      // An incomplete frame at the end of a chunk is dropped.
      const uint64_t frames = static_cast<uint64_t>(length) / (uint64_t{in_channels_} * sizeof(S));
      const uint64_t bytes = frames * out_channels_ * sizeof(T);
      check_cap(appended + bytes);
      if (bytes == 0) continue;
      char* target = room(bytes);
      if (in_channels_ == out_channels_) {
        for (uint64_t i = 0; i < frames * in_channels_; ++i) {
          store(target + i * sizeof(T), convert_one<S, T>(load<S>(data + i * sizeof(S))));
        }
      } else if (in_channels_ == 2 && out_channels_ == 1) {
        convert_frames<S, T, 2, 1>(data, frames, in_channels_, out_channels_, target);
      } else if (in_channels_ == 1 && out_channels_ == 2) {
        convert_frames<S, T, 1, 2>(data, frames, in_channels_, out_channels_, target);
      } else {
        convert_frames<S, T, 0, 0>(data, frames, in_channels_, out_channels_, target);
      }
      appended += bytes;
    }
    return static_cast<uint32_t>(appended);
  }

private:
  uint32_t in_channels_;
  uint32_t out_channels_;
};

// Interleaved samples of T from one rate to another through the speex
// resampler at quality 3.
template <class T>
class sample_rate_transform final : public i_audio_transform {
public:
  sample_rate_transform(uint32_t channels, uint32_t source_rate, uint32_t target_rate)
      : channels_(channels), ratio_(static_cast<float>(target_rate) / static_cast<float>(source_rate)) {
    int error = 0;
    state_ = speex_resampler_init(channels, source_rate, target_rate, 3, &error);
    if (!state_) throw vexa::exception("unsupported_transform");
  }
  ~sample_rate_transform() override { speex_resampler_destroy(state_); }

  uint32_t process(const netbuf& in, netbuf& out) override {
    uint64_t appended = 0;
    for (netbuf::iterator it(in); it.valid(); it.next()) {
      const char* data = nullptr;
      int length = 0;
      it.get(data, length);
      if (length % sizeof(T) != 0) throw vexa::exception("unaligned_netbuf");
      const uint64_t frames = static_cast<uint64_t>(length) / sizeof(T) / channels_;
      if (frames == 0) continue;
      appended += resample(data, frames, out, appended);
    }
    return static_cast<uint32_t>(appended);
  }

  // Resamples frames of interleaved samples at data onto the back of out
  // and gives the bytes appended; appended counts what the call gave
  // before, for the cap.
  uint64_t resample(const char* data, uint64_t frames, netbuf& out, uint64_t appended) {
    const T* input = reinterpret_cast<const T*>(data);
    // A chunk may start anywhere in its memory; the resampler reads whole
    // samples.
    if (reinterpret_cast<uintptr_t>(data) % alignof(T) != 0) {
      aligned_.resize(frames * channels_);
      std::memcpy(aligned_.data(), data, frames * channels_ * sizeof(T));
      input = aligned_.data();
    }
    uint64_t produced = 0;
    uint64_t left = frames;
    while (left > 0) {
      const uint64_t room = static_cast<uint64_t>(std::trunc(static_cast<double>(left) * ratio_)) + 32;
      const uint64_t room_bytes = room * channels_ * sizeof(T);
      check_cap(appended + produced + room_bytes);
      char* target = out.allocate_back(static_cast<int>(room_bytes));
      T* output = reinterpret_cast<T*>(target);
      const bool aligned_target = reinterpret_cast<uintptr_t>(target) % alignof(T) == 0;
      if (!aligned_target) {
        scratch_.resize(room * channels_);
        output = scratch_.data();
      }
      spx_uint32_t in_length = static_cast<spx_uint32_t>(left);
      spx_uint32_t out_length = static_cast<spx_uint32_t>(room);
      run(input, &in_length, output, &out_length);
      if (!aligned_target) std::memcpy(target, output, uint64_t{out_length} * channels_ * sizeof(T));
      out.erase_back(static_cast<int>((room - out_length) * channels_ * sizeof(T)));
      produced += uint64_t{out_length} * channels_ * sizeof(T);
      // The room always takes the whole input; a resampler that took
      // nothing and gave nothing would loop for ever.
      if (in_length == 0 && out_length == 0) break;
      left -= in_length;
      input += uint64_t{in_length} * channels_;
    }
    return produced;
  }

private:
  void run(const T* input, spx_uint32_t* in_length, T* output, spx_uint32_t* out_length) {
    if constexpr (std::is_same_v<T, int16_t>) {
      speex_resampler_process_interleaved_int(state_, input, in_length, output, out_length);
    } else {
      speex_resampler_process_interleaved_float(state_, input, in_length, output, out_length);
    }
  }

  uint32_t channels_;
  float ratio_;
  SpeexResamplerState* state_ = nullptr;
  std::vector<T> aligned_;
  std::vector<T> scratch_;
};

// Sample type and channels first, then the rate at the target's channels.
template <class S, class T>
class sample_format_rate_transform final : public i_audio_transform {
public:
  sample_format_rate_transform(const audio_format& source, const audio_format& target)
      : format_(source.channels, target.channels),
        rate_(target.channels, source.rate, target.rate),
        channels_(target.channels) {}

  // The whole input is converted before any of it is resampled, so an
  // unaligned chunk leaves the output as it was.
  uint32_t process(const netbuf& in, netbuf& out) override {
    converted_.clear();
    format_.convert(in, [&](uint64_t bytes) {
      const size_t at = converted_.size();
      converted_.resize(at + bytes / sizeof(T));
      return reinterpret_cast<char*>(converted_.data() + at);
    });
    const uint64_t frames = converted_.size() / channels_;
    return static_cast<uint32_t>(rate_.resample(reinterpret_cast<const char*>(converted_.data()), frames, out, 0));
  }

private:
  sample_format_transform<S, T> format_;
  sample_rate_transform<T> rate_;
  uint32_t channels_;
  // The converted samples of one call, kept so that a device block does
  // not allocate.
  std::vector<T> converted_;
};

template <class S, class T>
vexa::refc_obj<i_audio_transform> format_pair(const audio_format& source, const audio_format& target) {
  if (source.rate == target.rate) {
    return vexa::refc_obj<i_audio_transform>(new sample_format_transform<S, T>(source.channels, target.channels));
  }
  return vexa::refc_obj<i_audio_transform>(new sample_format_rate_transform<S, T>(source, target));
}

template <class T>
vexa::refc_obj<i_audio_transform> from_source(const audio_format& source, const audio_format& target) {
  switch (source.sample_type) {
    case sample_u8:
      return format_pair<uint8_t, T>(source, target);
    case sample_s8:
      return format_pair<int8_t, T>(source, target);
    case sample_s16:
      return format_pair<int16_t, T>(source, target);
    default:
      break;
  }
  if constexpr (std::is_same_v<T, int16_t>) {
    if (source.sample_type == sample_s32) return format_pair<int32_t, int16_t>(source, target);
    if (source.sample_type == sample_float) return format_pair<float, int16_t>(source, target);
  }
  throw vexa::exception("unsupported_transform");
}

}  // namespace

vexa::refc_obj<i_audio_transform> create_transform(const audio_format& source, const audio_format& target) {
  if (!source.valid() || !target.valid()) throw vexa::exception("unsupported_transform");
  if (source == target) throw vexa::exception("no_transform");
  if (source.channels == target.channels && source.sample_type == target.sample_type) {
    if (source.sample_type == sample_s16) {
      return vexa::refc_obj<i_audio_transform>(
          new sample_rate_transform<int16_t>(source.channels, source.rate, target.rate));
    }
    if (source.sample_type == sample_float) {
      return vexa::refc_obj<i_audio_transform>(
          new sample_rate_transform<float>(source.channels, source.rate, target.rate));
    }
    throw vexa::exception("unsupported_transform");
  }
  if (target.sample_type == sample_s16) return from_source<int16_t>(source, target);
  if (target.sample_type == sample_float) return from_source<float>(source, target);
  throw vexa::exception("unsupported_transform");
}

}  // namespace brenlo
