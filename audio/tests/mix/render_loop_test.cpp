// A simulated render loop of a call: speech arrives as speex frames, out of
// order and with one frame lost, is decoded and put into a jitter-buffered
// stream as the talk side does, while a ring tone read by the WAV decoder
// plays from an audio buffer; the playback mixer renders both into a 48 kHz
// stereo device, 20 ms at a time.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../support/fake_playback_device.h"
#include "../support/signals.h"
#include "audio/playback_mixer.h"
#include "audio/speex_codec.h"
#include "audio/stream_buffer.h"
#include "audio/wav_decoder.h"
#include "testing/support.h"

namespace {

using brenlo::audio_format;

constexpr int k_frames = 80;      // 1.6 s of speech
constexpr int k_lost = 60;        // after the ring tone has ended
constexpr uint32_t k_block = 960; // 20 ms at 48 kHz

// The speech as our encoder sends it: one length-prefixed speex frame per
// 20 ms.
std::vector<std::string> speech_frames() {
  auto encoder = brenlo::create_speex_encoder();
  std::vector<std::string> frames;
  const std::vector<int16_t> speech = signals::sine(400, 16000, 320 * k_frames, 0.4);
  for (int i = 0; i < k_frames; ++i) {
    netbuf out;
    encoder->process(signals::to_netbuf(std::vector<int16_t>(speech.begin() + 320 * i, speech.begin() + 320 * (i + 1))),
                     out);
    frames.push_back(out.to_string());
  }
  return frames;
}

TEST(RenderLoop, SpeechWithALossAndARingToneAreBothHeard) {
  vexa_testing::temp_folder folder;
  const std::string ring_wav = folder.file("ring.wav");
  vexa_testing::run_tool("sox -n -r 16000 -c 1 -b 16 -e signed-integer '" + ring_wav + "' synth 0.5 sine 1500 gain -8",
                         "");
  auto wav = brenlo::create_wav_decoder();
  netbuf ring_samples;
  wav->process(netbuf::from_string(vexa_testing::read_file(ring_wav)), ring_samples);
  ASSERT_TRUE(wav->ready());

  auto mixer = brenlo::create_playback_mixer({});
  test_streams::fake_playback_device device(mixer->device_sink());
  const audio_format device_format(brenlo::sample_s16, 48000, 2);

  // The talk side's received-speech stream, as it sets it up.
  auto speech = brenlo::create_speex_jitter_buffer(brenlo::jitter_speex, brenlo::audio_frame_format(2));
  speech->set_frame_format(brenlo::audio_frame_format());
  auto jitter = speech->jitter_buffer();
  for (const auto& [name, value] : {std::pair<const char*, int32_t>{"delay_size", 80}, {"concealment_size", 80},
                                    {"margin", 120}}) {
    int32_t v = value;
    jitter->set_option(name, v);
  }
  mixer->create_channel(speech, {});
  auto ring = brenlo::create_audio_buffer(wav->format());
  mixer->create_channel(ring, {});
  device.open(device_format);
  // The mixer takes every stream sample as mono and spreads it over the
  // device's channels.
  speech->set_output_format(device_format);
  ring->set_output_format(audio_format(brenlo::sample_s16, 48000, 1));
  ring->write(ring_samples);

  // Frames arrive with neighbours swapped; the receiver decodes each as it
  // comes, and conceals a frame still missing once the two after it came.
  const std::vector<std::string> frames = speech_frames();
  std::map<int, int> arrival;  // step -> frame
  for (int i = 0; i < k_frames; ++i) {
    if (i != k_lost) arrival[(i % 2 == 0 ? i + 1 : i - 1) * 2 + 1] = i;
  }
  auto decoder = brenlo::create_speex_decoder();
  std::map<int, bool> received;
  auto deliver = [&](int frame, const netbuf& coded) {
    netbuf pcm;
    decoder->process(coded, pcm);
    speech->put(static_cast<uint16_t>(frame), {static_cast<uint32_t>(frame) * 20, 20, pcm});
    received[frame] = true;
  };

  std::vector<int16_t> output;
  for (int step = 0; step < 2 * k_frames + 40; ++step) {
    if (const auto it = arrival.find(step); it != arrival.end()) {
      deliver(it->second, netbuf::from_string(frames[it->second]));
      const int missing = it->second - 2;
      if (missing >= 0 && !received[missing] && received[missing + 1]) deliver(missing, netbuf());
    }
    // A step is 10 ms of arrivals; the device plays 20 ms every other,
    // from 120 ms into the call, so that the jitter buffer starts with the
    // delay a reordering network needs rather than growing it by a gap.
    if (step % 2 == 1 && step >= 12) {
      const std::vector<int16_t> block = device.render(k_block);
      output.insert(output.end(), block.begin(), block.end());
    }
  }
  device.close();

  // The left channel at 48 kHz.
  std::vector<int16_t> left;
  for (size_t i = 0; i < output.size(); i += 2) left.push_back(output[i]);
  const double speech_level = signals::magnitude_at(left, 400, 48000);
  const double ring_level = signals::magnitude_at(left, 1500, 48000);
  for (double other : {700.0, 1000.0, 2300.0, 3100.0}) {
    SCOPED_TRACE(other);
    EXPECT_GT(speech_level, 10 * signals::magnitude_at(left, other, 48000));
    EXPECT_GT(ring_level, 10 * signals::magnitude_at(left, other, 48000));
  }

  // From the first speech on to its last frame, no stretch of silence: the
  // lost frame was concealed, and the reordered ones played in order.
  size_t first = 0;
  while (first < left.size() && left[first] == 0) ++first;
  size_t last = left.size();
  while (last > first && left[last - 1] == 0) --last;
  ASSERT_GT(last - first, size_t{k_frames} * k_block * 9 / 10);
  const std::vector<int16_t> played(left.begin() + first, left.begin() + last);
  EXPECT_LT(signals::longest_zero_run(played), 10u);
}

}  // namespace
