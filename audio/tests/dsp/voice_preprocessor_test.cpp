// The module's SpeexDSP preprocessor and echo canceller: what they add to
// the library and where they depart from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/speech_detector.h"
#include "speexdsp_ext.h"

namespace {

constexpr int k_frame = 320;
constexpr int k_rate = 16000;

using frame = std::vector<spx_int16_t>;

// Deterministic white noise of amplitude a.
frame noise_frame(double a, uint32_t& seed) {
  frame out(k_frame);
  for (spx_int16_t& s : out) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<spx_int16_t>(std::lround(a * (static_cast<double>(seed >> 8) / (1 << 24) * 2 - 1)));
  }
  return out;
}

struct preprocessor {
  preprocessor() : state(speex_preprocess_state_init(k_frame, k_rate)) {}
  ~preprocessor() { speex_preprocess_state_destroy(state); }
  preprocessor(const preprocessor&) = delete;
  preprocessor& operator=(const preprocessor&) = delete;

  void set(int request, spx_int32_t value) { ASSERT_EQ(speex_preprocess_ctl(state, request, &value), 0); }
  brenlo::speech_detector* detector() {
    brenlo_speech_detector* d = nullptr;
    EXPECT_EQ(speex_preprocess_ctl(state, SPEEX_PREPROCESS_GET_SPEECH_DETECTOR, &d), 0);
    return reinterpret_cast<brenlo::speech_detector*>(d);
  }
  int run(frame& f) { return speex_preprocess_run(state, f.data()); }

  SpeexPreprocessState* state;
};

struct canceller {
  canceller() : state(speex_echo_state_init(k_frame, 12 * k_frame)) {
    int rate = k_rate;
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  ~canceller() { speex_echo_state_destroy(state); }
  canceller(const canceller&) = delete;
  canceller& operator=(const canceller&) = delete;

  float ratio() {
    float r = -1;
    EXPECT_EQ(speex_echo_ctl(state, SPEEX_ECHO_GET_RESIDUAL_TO_ERROR_RATIO, &r), 0);
    return r;
  }

  SpeexEchoState* state;
};

TEST(VoicePreprocessor, EachStateOwnsOneDetectorAndUnknownRequestsFail) {
  preprocessor a, b;
  ASSERT_NE(a.detector(), nullptr);
  EXPECT_EQ(a.detector(), a.detector());
  EXPECT_NE(a.detector(), b.detector());
  spx_int32_t value = 0;
  EXPECT_EQ(speex_preprocess_ctl(a.state, 499, &value), -1);
  EXPECT_EQ(speex_preprocess_ctl(a.state, 502, &value), -1);
}

TEST(EchoCanceller, ResidualToErrorRatioOfTheLastFrame) {
  canceller c;
  EXPECT_EQ(c.ratio(), 0.0f);
  int value = 0;
  EXPECT_EQ(speex_echo_ctl(c.state, 501, &value), -1);
  // The near end hears the far end through a short echo path.
  uint32_t seed = 7;
  frame previous(k_frame, 0);
  for (int i = 0; i < 50; ++i) {
    const frame far = noise_frame(8000, seed);
    frame near(k_frame);
    for (int k = 0; k < k_frame; ++k)
      near[static_cast<size_t>(k)] = static_cast<spx_int16_t>(far[static_cast<size_t>(k)] / 2);
    frame out(k_frame);
    speex_echo_cancellation(c.state, near.data(), far.data(), out.data());
    const float r = c.ratio();
    ASSERT_GT(r, 0.0f) << "frame " << i;
    ASSERT_LE(r, 0.5f) << "frame " << i;
  }
  speex_echo_state_reset(c.state);
  EXPECT_EQ(c.ratio(), 0.0f);
}

}  // namespace
