#include "audio/mixer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "base/core/exception.h"

namespace brenlo {

namespace {

class brenlo_mixer_channel final : public i_audio_mixer_channel {
public:
  brenlo_mixer_channel(const vexa::refc_obj<i_audio_stream>& stream,
                       const vexa::refc_obj<i_audio_mixer_channel_sink>& sink)
      : sink(sink), stream(stream) {}

  void close() override {
    stream.reset();
    finishing = true;
  }
  void finish() override { finishing = true; }

  vexa::refc_obj<i_audio_mixer_channel_sink> sink;
  vexa::refc_obj<i_audio_stream> stream;
  // Frames read and not yet reported played.
  uint32_t lead = 0;
  bool finishing = false;
};

template <class T>
T load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Adds n samples of T at samples into n consecutive frames from out.
// CH fixes the channel count when it is not 0, so that mono and stereo
// devices get a loop without an inner one, which the compiler vectorises.
template <class T, uint32_t CH, class Clamp>
void add_run(char* out, const char* samples, size_t n, uint32_t channels, Clamp clamp) {
  if constexpr (CH > 0) channels = CH;
  for (size_t k = 0; k < n; ++k) {
    char* target = out + k * channels * sizeof(T);
    const T sum = clamp(load<T>(target), load<T>(samples + k * sizeof(T)));
    for (uint32_t c = 0; c < channels; ++c) std::memcpy(target + c * sizeof(T), &sum, sizeof sum);
  }
}

// Adds samples of T from data into frames [0, frames) of out, one sample
// per frame. A sample may be split between two chunks.
template <class T, uint32_t CH, class Clamp>
void add_samples(char* out, uint32_t frames, uint32_t channels, const netbuf& data, Clamp clamp) {
  const size_t frame_bytes = sizeof(T) * channels;
  uint32_t frame = 0;
  char split[sizeof(T)];
  size_t split_bytes = 0;
  for (netbuf::iterator it(data); it.valid() && frame < frames; it.next()) {
    const char* bytes = nullptr;
    int length = 0;
    it.get(bytes, length);
    size_t at = 0;
    const size_t size = static_cast<size_t>(length);
    if (split_bytes > 0) {
      const size_t taken = std::min(sizeof(T) - split_bytes, size);
      std::memcpy(split + split_bytes, bytes, taken);
      split_bytes += taken;
      at = taken;
      if (split_bytes < sizeof(T)) continue;
      add_run<T, CH>(out + frame_bytes * frame++, split, 1, channels, clamp);
      split_bytes = 0;
    }
    const size_t run = std::min<size_t>((size - at) / sizeof(T), frames - frame);
    add_run<T, CH>(out + frame_bytes * frame, bytes + at, run, channels, clamp);
    frame += static_cast<uint32_t>(run);
    at += run * sizeof(T);
    if (frame < frames && at < size) {
      split_bytes = size - at;
      std::memcpy(split, bytes + at, split_bytes);
    }
  }
}

class brenlo_mixer final : public i_audio_mixer {
public:
  explicit brenlo_mixer(const audio_format& format)
      : format_(format),
        lead_limit_(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{format.rate} * 40 / 1000, UINT32_MAX))) {}

  ~brenlo_mixer() override {
    for (auto& [identity, channel] : channels_) {
      tell_ended(*channel);
    }
  }

  audio_format format() override { return format_; }

  vexa::refc_obj<i_audio_mixer_channel> add_channel(const vexa::refc_obj<i_audio_stream>& stream,
                                                   const vexa::refc_obj<i_audio_mixer_channel_sink>& sink) override {
    if (!stream) throw vexa::exception("invalid_stream");
    vexa::refc_obj<brenlo_mixer_channel> channel(new brenlo_mixer_channel(stream, sink));
    channels_.emplace(channel.raw(), channel);
    return channel;
  }

  uint32_t mix(void* buffer, uint32_t count) override {
    char* out = static_cast<char*>(buffer);
    std::memset(out, 0, uint64_t{format_.bytes_per_sample()} * count * format_.channels);
    uint32_t result = 0;
    std::vector<vexa::refc_obj<brenlo_mixer_channel>> ended;
    for (auto& [identity, channel] : channels_) {
      if (!channel->stream) {
        ended.push_back(channel);
        continue;
      }
      bool urgent = channel->lead < lead_limit_;
      netbuf data;
      const uint32_t delivered = channel->stream->read(count, data, urgent);
      if (delivered == 0) {
        if (channel->finishing) ended.push_back(channel);
        continue;
      }
      channel->lead += delivered;
      add(out, std::min(delivered, count), data);
      result = std::max(result, delivered);
    }
    for (const auto& channel : ended) {
      channels_.erase(channel.raw());
      tell_ended(*channel);
    }
    return result;
  }

  void advance(uint32_t count) override {
    for (auto& [identity, channel] : channels_) channel->lead = channel->lead > count ? channel->lead - count : 0;
  }

private:
  void add(char* out, uint32_t frames, const netbuf& data) const {
    if (format_.sample_type == sample_s16) {
      by_layout<int16_t>(out, frames, data, [](int16_t a, int16_t b) {
        return static_cast<int16_t>(std::clamp(int32_t{a} + b, -32000, 32000));
      });
    } else if (format_.sample_type == sample_float) {
      by_layout<float>(out, frames, data, [](float a, float b) { return std::clamp(a + b, -1.0f, 1.0f); });
    }
  }

  template <class T, class Clamp>
  void by_layout(char* out, uint32_t frames, const netbuf& data, Clamp clamp) const {
    const uint32_t channels = format_.channels;
    if (channels == 1) {
      add_samples<T, 1>(out, frames, channels, data, clamp);
    } else if (channels == 2) {
      add_samples<T, 2>(out, frames, channels, data, clamp);
    } else if (channels > 2) {
      add_samples<T, 0>(out, frames, channels, data, clamp);
    }
  }

  static void tell_ended(brenlo_mixer_channel& channel) noexcept {
    if (!channel.sink) return;
    try {
      channel.sink->channel_ended();
    } catch (...) {
      // A sink's failure is its own; the other channels still hear theirs.
    }
  }

  audio_format format_;
  // 40 ms of frames.
  uint32_t lead_limit_;
  // By identity.
  std::map<brenlo_mixer_channel*, vexa::refc_obj<brenlo_mixer_channel>> channels_;
};

}  // namespace

vexa::refc_obj<i_audio_mixer> create_mixer(const audio_format& format) {
  return vexa::refc_obj<i_audio_mixer>(new brenlo_mixer(format));
}

}  // namespace brenlo
