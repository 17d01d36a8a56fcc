#pragma once

// Streams and sinks that tests feed into mixers and record from.

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "audio/format.h"
#include "audio/mixer.h"

namespace test_streams {

// Gives, per read, the next block of its list (at most count frames of
// it), recording the urgent flag of each read.
class scripted_stream final : public brenlo::i_audio_stream {
public:
  explicit scripted_stream(std::deque<std::vector<int16_t>> blocks = {}) : blocks_(std::move(blocks)) {}

  uint32_t read(uint32_t count, netbuf& out, bool& flag) override {
    urgent_flags.push_back(flag);
    if (blocks_.empty()) return 0;
    std::vector<int16_t> block = std::move(blocks_.front());
    blocks_.pop_front();
    if (block.size() > count) block.resize(count);
    out.append(reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size() * 2));
    return static_cast<uint32_t>(block.size());
  }
  brenlo::audio_format output_format() override { return format_; }
  void set_output_format(const brenlo::audio_format& format) override { format_ = format; }

  void add(std::vector<int16_t> block) { blocks_.push_back(std::move(block)); }
  // The same value in count frames, block after block.
  void add_constant(int16_t value, size_t count) { add(std::vector<int16_t>(count, value)); }

  std::vector<bool> urgent_flags;

private:
  std::deque<std::vector<int16_t>> blocks_;
  brenlo::audio_format format_;
};

class ended_counter final : public brenlo::i_audio_mixer_channel_sink {
public:
  void channel_ended() override { ++ended; }
  int ended = 0;
};

}  // namespace test_streams
