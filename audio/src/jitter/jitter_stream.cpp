#include <algorithm>

#include "../core/converter.h"
#include "audio/stream_buffer.h"
#include "base/core/exception.h"
#include "base/threads/locks.h"

namespace brenlo {

namespace {

class brenlo_speex_jitter_buffer final : public i_audio_stream_jitter_buffer {
public:
  brenlo_speex_jitter_buffer(uint32_t kind, const audio_frame_format& format)
      : jitter_(create_jitter_buffer(kind)),
        frame_(format),
        output_(placeholder_format()),
        converter_(converter_for(frame_, output_)) {}

  uint32_t read(uint32_t count, netbuf& out, bool& urgent) override {
    const vexa::rec_lock lock(mutex_);
    if (!jitter_) return 0;
    const uint32_t sample_bytes = output_.bytes_per_sample();
    while (pending_count_ < count) {
      jitter_packet packet;
      const jitter_status status = jitter_->get(packet, nullptr, urgent);
      if (status == jitter_status::late) continue;
      if ((status != jitter_status::ok && status != jitter_status::gap) || packet.data.empty()) break;
      netbuf samples;
      if (converter_) {
        // A packet the converter cannot take is dropped: read runs on the
        // render thread and never fails.
        try {
          converter_->process(packet.data, samples);
        } catch (const vexa::exception&) {
          continue;
        }
      } else {
        samples = std::move(packet.data);
      }
      // Whole samples only, so what follows stays aligned.
      samples.erase_back(samples.size() % static_cast<int>(sample_bytes));
      pending_count_ += static_cast<uint32_t>(samples.size()) / sample_bytes;
      pending_.append_move(samples);
      if (status == jitter_status::gap) break;
    }
    const uint32_t delivered = std::min(count, pending_count_);
    pending_count_ -= delivered;
    const int bytes = static_cast<int>(delivered * sample_bytes);
    out.append(netbuf(pending_, 0, bytes));
    pending_.erase_front(bytes);
    return delivered;
  }

  audio_format output_format() override {
    const vexa::rec_lock lock(mutex_);
    return output_;
  }

  // Compared with the stored mono format, so a stereo format always
  // counts as a change.
  void set_output_format(const audio_format& format) override {
    const vexa::rec_lock lock(mutex_);
    if (format == output_) return;
    const audio_format mono(format.sample_type, format.rate, 1);
    vexa::refc_obj<i_audio_transform> converter = converter_for(frame_, mono);
    output_ = mono;
    converter_ = std::move(converter);
    drop_pending();
  }

  void set_frame_format(const audio_frame_format& format) override {
    const vexa::rec_lock lock(mutex_);
    if (static_cast<const audio_format&>(format) == frame_) return;
    vexa::refc_obj<i_audio_transform> converter = converter_for(format, output_);
    frame_ = format;
    converter_ = std::move(converter);
    drop_pending();
  }

  void put(uint16_t sequence, const jitter_packet& packet) override {
    const vexa::rec_lock lock(mutex_);
    if (jitter_) jitter_->put(sequence, packet);
  }

  vexa::refc_obj<i_audio_jitter_buffer> jitter_buffer() override {
    const vexa::rec_lock lock(mutex_);
    return jitter_;
  }

private:
  void drop_pending() {
    pending_.clear();
    pending_count_ = 0;
  }

  vexa::rec_mutex mutex_;
  vexa::refc_obj<i_audio_jitter_buffer> jitter_;
  // Converted samples taken from the jitter buffer and not yet read.
  netbuf pending_;
  uint32_t pending_count_ = 0;
  // Its frame length is kept but plays no part.
  audio_frame_format frame_;
  audio_format output_;
  // Only while the frame format and the output differ.
  vexa::refc_obj<i_audio_transform> converter_;
};

}  // namespace

vexa::refc_obj<i_audio_stream_jitter_buffer> create_speex_jitter_buffer(uint32_t kind,
                                                                        const audio_frame_format& format) {
  return vexa::refc_obj<i_audio_stream_jitter_buffer>(new brenlo_speex_jitter_buffer(kind, format));
}

}  // namespace brenlo
