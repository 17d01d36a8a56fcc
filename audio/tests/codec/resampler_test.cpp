// The rate transforms against the real libspeexdsp resampler and against
// sox, an independent resampler, on a file that sox makes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/signals.h"
#include "audio/transform.h"
#include "testing/support.h"

namespace {

using brenlo::audio_format;

const audio_format k_stereo_48k(brenlo::sample_s16, 48000, 2);
const audio_format k_mono_16k(brenlo::sample_s16, 16000, 1);

// Two seconds of a 1 kHz sine at -12 dBFS in both channels of a 48 kHz
// file, made by sox, and its raw little-endian samples.
class ResamplerAgainstSox : public ::testing::Test {
protected:
  void SetUp() override {
    wav_ = folder_.file("tone.wav");
    vexa_testing::run_tool("sox -n -r 48000 -c 2 -b 16 -e signed-integer '" + wav_ + "' synth 2 sine 1000 gain -12", "");
    input_ = vexa_testing::run_tool("sox '" + wav_ + "' -t raw -e signed-integer -b 16 -L -", "");
    ASSERT_EQ(input_.size(), 48000u * 2 * 2 * 2);
  }

  std::vector<int16_t> ours_in_chunks(size_t frames_per_chunk) const {
    auto transform = brenlo::create_transform(k_stereo_48k, k_mono_16k);
    netbuf out;
    const size_t chunk = frames_per_chunk * 4;
    for (size_t at = 0; at < input_.size(); at += chunk) {
      transform->process(netbuf::from_string(input_.substr(at, chunk)), out);
    }
    return signals::samples_of(out);
  }

  vexa_testing::temp_folder folder_;
  std::string wav_;
  std::string input_;
};

TEST_F(ResamplerAgainstSox, StereoFortyEightToMonoSixteenKeepsTheToneAndAgreesWithSox) {
  const std::vector<int16_t> ours = ours_in_chunks(input_.size() / 4);
  const long expected_frames = 2 * 16000;
  EXPECT_LE(std::labs(static_cast<long>(ours.size()) - expected_frames), 32);
  EXPECT_EQ(signals::peak_frequency(ours, 16000, 100, 7900, 25), 1000);

  const std::vector<int16_t> reference = signals::from_bytes(vexa_testing::run_tool(
      "sox -D '" + wav_ + "' -t raw -e signed-integer -b 16 -L -r 16000 -c 1 -", ""));
  // Leave out the first and last 20 ms, where each filter starts and ends
  // in its own way.
  const std::vector<int16_t> middle(reference.begin() + 320, reference.end() - 320);
  const signals::comparison fit = signals::compare_aligned(middle, std::vector<int16_t>(ours.begin() + 320, ours.end()), 64);
  // sox averages the channels where we sum them.
  EXPECT_NEAR(fit.gain, 0.5, 0.01);
  // A tone in the pass band: both filters leave little more than the
  // 16-bit rounding (about 86 dB here), so 60 dB catches a wrong filter,
  // a lost or doubled block or a drift.
  EXPECT_GT(fit.snr_db, 60.0) << "lag " << fit.lag;
}

TEST_F(ResamplerAgainstSox, FeedingInChunksEqualsOneCall) {
  const std::vector<int16_t> whole = ours_in_chunks(input_.size() / 4);
  for (size_t frames : {1, 7, 480}) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(ours_in_chunks(frames), whole);
  }
}

TEST(Resampler, FloatAndUnalignedChunksResampleLikeTheirWholeInput) {
  // The float family, and a chunk that starts at an odd address.
  std::vector<float> samples(4410);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(2 * signals::k_pi * 440 * i / 44100.0);
  const std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  const audio_format source(brenlo::sample_float, 44100, 1);
  const audio_format target(brenlo::sample_float, 16000, 1);

  netbuf whole;
  brenlo::create_transform(source, target)->process(netbuf::from_string(bytes), whole);
  netbuf shifted = netbuf::from_string("x" + bytes);
  shifted.erase_front(1);
  netbuf from_shifted;
  brenlo::create_transform(source, target)->process(shifted, from_shifted);
  EXPECT_EQ(from_shifted.to_string(), whole.to_string());
  EXPECT_NEAR(whole.size() / 4, 1600, 32);
}

}  // namespace
