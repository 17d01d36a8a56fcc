#include "../core/converter.h"
#include "audio/stream_buffer.h"
#include "base/threads/locks.h"

namespace brenlo {

namespace {

class brenlo_audio_buffer final : public i_audio_stream_buffer {
public:
  explicit brenlo_audio_buffer(const audio_format& format)
      : input_(format.sample_type, format.rate, format.channels),
        output_(placeholder_format()),
        converter_(converter_for(input_, output_)) {}

  uint32_t read(uint32_t count, netbuf& out, bool& flag) override {
    const vexa::rec_lock lock(mutex_);
    const uint64_t frame_bytes = uint64_t{output_.bytes_per_sample()} * output_.channels;
    const uint64_t bytes = frame_bytes * count;
    flag = end_mark_;
    if (bytes <= static_cast<uint64_t>(data_.size())) {
      out.append(netbuf(data_, 0, static_cast<int>(bytes)));
      data_.erase_front(static_cast<int>(bytes));
      return count;
    }
    const auto frames = static_cast<uint32_t>(static_cast<uint64_t>(data_.size()) / frame_bytes);
    out.append_move(data_);
    return frames;
  }

  audio_format output_format() override {
    const vexa::rec_lock lock(mutex_);
    return output_;
  }

  void set_output_format(const audio_format& format) override {
    const vexa::rec_lock lock(mutex_);
    if (format != output_) rebuild(input_, audio_format(format.sample_type, format.rate, format.channels));
  }

  audio_format input_format() override {
    const vexa::rec_lock lock(mutex_);
    return input_;
  }

  void set_input_format(const audio_format& format) override {
    const vexa::rec_lock lock(mutex_);
    rebuild(audio_format(format.sample_type, format.rate, format.channels), output_);
  }

  void write(const netbuf& in) override {
    const vexa::rec_lock lock(mutex_);
    if (converter_) {
      netbuf converted;
      converter_->process(in, converted);
      data_.append_move(converted);
    } else {
      data_.append(in);
    }
    end_mark_ = false;
  }

  void mark_end() override {
    const vexa::rec_lock lock(mutex_);
    end_mark_ = true;
  }

private:
  // The converter first: a pair it cannot convert changes nothing.
  void rebuild(const audio_format& input, const audio_format& output) {
    vexa::refc_obj<i_audio_transform> converter = converter_for(input, output);
    input_ = input;
    output_ = output;
    converter_ = std::move(converter);
    data_.clear();
  }

  vexa::rec_mutex mutex_;
  // In the output format, oldest first.
  netbuf data_;
  bool end_mark_ = true;
  audio_format input_;
  audio_format output_;
  // Only while input and output differ.
  vexa::refc_obj<i_audio_transform> converter_;
};

}  // namespace

vexa::refc_obj<i_audio_stream_buffer> create_audio_buffer(const audio_format& format) {
  return vexa::refc_obj<i_audio_stream_buffer>(new brenlo_audio_buffer(format));
}

}  // namespace brenlo
