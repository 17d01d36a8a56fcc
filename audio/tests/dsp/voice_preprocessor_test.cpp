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

// A sine of amplitude a and frequency hz, continuing over frames.
frame sine_frame(double a, double hz, int index) {
  frame out(k_frame);
  for (int i = 0; i < k_frame; ++i) {
    const double t = static_cast<double>(index * k_frame + i) / k_rate;
    out[static_cast<size_t>(i)] = static_cast<spx_int16_t>(std::lround(a * std::sin(2 * M_PI * hz * t)));
  }
  return out;
}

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
  spx_int32_t get(int request) {
    spx_int32_t value = 0;
    EXPECT_EQ(speex_preprocess_ctl(state, request, &value), 0);
    return value;
  }
  // The gain control's long-term loudness and gain, as the library reports
  // them (cube root of the loudness, gain in whole dB).
  spx_int32_t loudness() { return get(SPEEX_PREPROCESS_GET_AGC_LOUDNESS); }
  spx_int32_t gain_db() { return get(SPEEX_PREPROCESS_GET_AGC_GAIN); }
  // Pframe in percent, truncated: 99 may be above .99.
  spx_int32_t probability() { return get(SPEEX_PREPROCESS_GET_PROB); }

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

void each_state_owns_one_detector() {
  preprocessor a, b;
  ASSERT_NE(a.detector(), nullptr);
  EXPECT_EQ(a.detector(), a.detector());
  EXPECT_NE(a.detector(), b.detector());
  spx_int32_t value = 0;
  EXPECT_EQ(speex_preprocess_ctl(a.state, 499, &value), -1);
  EXPECT_EQ(speex_preprocess_ctl(a.state, 502, &value), -1);
}

void result_bits_come_from_the_detector() {
  struct Case {
    const char* name;
    bool vad;
    double amplitude;
    int expected_last;
  };
  const Case cases[] = {
      {"speech detection off, silence", false, 0, 3},
      {"speech detection off, tone", false, 8000, 3},
      {"digital silence", true, 0, 0},
      {"tone after quiet", true, 8000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preprocessor p;
    p.set(SPEEX_PREPROCESS_SET_VAD, c.vad);
    uint32_t seed = 1;
    // A quiet background sets the floor, and the fresh detector's hangover
    // runs out, before the signal starts.
    for (int i = 0; i < 40; ++i) {
      frame f = c.amplitude == 0 ? frame(k_frame, 0) : noise_frame(20, seed);
      const int bits = p.run(f);
      if (!c.vad) {
        ASSERT_EQ(bits, 3);
      }
    }
    int bits = -1;
    for (int i = 0; i < 10; ++i) {
      frame f = c.amplitude == 0 ? frame(k_frame, 0) : sine_frame(c.amplitude, 440, i);
      bits = p.run(f);
    }
    EXPECT_EQ(bits, c.expected_last);
  }
}

void loudness_learns_only_from_clear_speech() {
  preprocessor p;
  p.set(SPEEX_PREPROCESS_SET_VAD, 1);
  p.set(SPEEX_PREPROCESS_SET_AGC, 1);
  uint32_t seed = 5;
  // A quiet start keeps the detector's floor low, so the steady tone that
  // follows stays speech for the detector while the library's speech
  // probability sinks as its noise estimate takes the tone in.
  for (int i = 0; i < 30; ++i) {
    frame f = noise_frame(20, seed);
    p.run(f);
  }
  // The onset is clear speech: the long-term loudness learns from it.
  for (int i = 0; i < 60; ++i) {
    frame f = sine_frame(8000, 440, i);
    // Speech from the third frame above the detector's threshold on.
    ASSERT_EQ(p.run(f), i < 2 ? 1 : 3) << "tone frame " << i;
  }
  const spx_int32_t learnt = p.loudness();
  EXPECT_GT(learnt, 0);
  for (int i = 60; i < 200; ++i) {
    frame f = sine_frame(8000, 440, i);
    ASSERT_EQ(p.run(f), 3) << "tone frame " << i;
    ASSERT_LT(p.probability(), 99) << "tone frame " << i;
    EXPECT_EQ(p.loudness(), learnt) << "tone frame " << i;
  }
}

void frames_without_speech_change_nothing() {
  preprocessor p;
  p.set(SPEEX_PREPROCESS_SET_VAD, 1);
  p.set(SPEEX_PREPROCESS_SET_AGC, 1);
  uint32_t seed = 3;
  // Bursts of loud noise between quiet ones: the gain control learns.
  for (int i = 0; i < 100; ++i) {
    frame f = (i / 10) % 2 ? noise_frame(6000, seed) : noise_frame(30, seed);
    p.run(f);
  }
  ASSERT_GT(p.loudness(), 0);
  ASSERT_NE(p.gain_db(), 0);
  // The analysis window reaches one frame back, so the first silent frame
  // still carries the last burst.
  frame first(k_frame, 0);
  p.run(first);
  const spx_int32_t loudness = p.loudness();
  const spx_int32_t gain = p.gain_db();
  for (int i = 0; i < 100; ++i) {
    frame f(k_frame, 0);
    ASSERT_EQ(p.run(f), 0) << "silent frame " << i;
    EXPECT_EQ(p.loudness(), loudness);
    EXPECT_EQ(p.gain_db(), gain);
  }
}

void much_residual_echo_freezes_the_gain() {
  struct Case {
    const char* name;
    bool attach;
  };
  for (const Case c : {Case{"no canceller", false}, Case{"canceller with ratio .5", true}}) {
    SCOPED_TRACE(c.name);
    preprocessor p;
    canceller echo;
    p.set(SPEEX_PREPROCESS_SET_VAD, 1);
    p.set(SPEEX_PREPROCESS_SET_AGC, 1);
    if (c.attach) {
      ASSERT_EQ(speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_ECHO_STATE, echo.state), 0);
    }
    uint32_t seed = 3, echo_seed = 4;
    bool gain_moved = false;
    for (int i = 0; i < 100; ++i) {
      // The canceller hears nothing but the far end itself, so its ratio
      // stays at its ceiling of .5; the preprocessor gets bursts of speech.
      const frame far = noise_frame(8000, echo_seed);
      frame out(k_frame);
      speex_echo_cancellation(echo.state, far.data(), far.data(), out.data());
      if (c.attach && i > 10) {
        ASSERT_GE(echo.ratio(), 0.2f) << "frame " << i;
      }
      frame f = (i / 10) % 2 ? noise_frame(6000, seed) : noise_frame(30, seed);
      p.run(f);
      gain_moved = gain_moved || p.gain_db() != 0;
    }
    EXPECT_EQ(gain_moved, !c.attach);
  }
}

void fallen_gains_are_given_back() {
  preprocessor p;
  p.set(SPEEX_PREPROCESS_SET_VAD, 1);
  p.set(SPEEX_PREPROCESS_SET_AGC, 1);
  uint32_t seed = 5;
  std::vector<spx_int32_t> db;
  for (int i = 0; i < 200; ++i) {
    // Quiet, then noise near full scale from frame 30 on: its 61st frame
    // louder than 28000 (frame 90) is the first the detector calls
    // unstable. A lower target from there on makes the gain fall.
    frame f = i < 30 ? noise_frame(20, seed) : noise_frame(30000, seed);
    if (i == 90) {
      float level = 2000;
      ASSERT_EQ(speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level), 0);
    }
    p.run(f);
    db.push_back(p.gain_db());
  }
  // The gain falls from frame 90 to frame last_fall; each later frame gives
  // back one kept gain, the newest first, so the climb mirrors the fall.
  // The frame that gives back the oldest runs one more update, with the
  // frame's own loudness, which pulls the gain below it again.
  const auto at = [&db](int frame) { return db[static_cast<size_t>(frame)]; };
  int found = -1;
  for (int last_fall = 100; last_fall < 150 && found < 0; ++last_fall) {
    const int kept = last_fall - 90 + 1;
    bool mirror = true;
    for (int j = 0; j + 1 < kept && mirror; ++j) mirror = at(last_fall + 1 + j) == at(last_fall - j);
    if (mirror && at(last_fall + kept) <= at(90) && at(last_fall + kept) > at(last_fall)) found = last_fall;
  }
  ASSERT_GE(found, 0) << ::testing::PrintToString(std::vector<spx_int32_t>(db.begin() + 85, db.begin() + 140));
  // The fall was real, and so is the climb: the plain gain control would
  // have stayed down.
  EXPECT_GE(at(90) - at(found), 8);
  EXPECT_EQ(at(found + found - 90), at(91));
}

void overlap_add_truncates() {
  // Without noise suppression and gain control the preprocessor hands the
  // input back one frame late, give or take the transform's rounding
  // error: truncated, no sample comes out larger than it went in.
  preprocessor p;
  p.set(SPEEX_PREPROCESS_SET_DENOISE, 0);
  frame previous;
  int smaller = 0;
  for (int i = 0; i < 50; ++i) {
    frame in = sine_frame(12000, 300 + i, i);
    frame out = in;
    p.run(out);
    if (i > 0) {
      for (int k = 0; k < k_frame; ++k) {
        const int was = previous[static_cast<size_t>(k)], got = out[static_cast<size_t>(k)];
        ASSERT_LE(std::abs(got), std::abs(was)) << "frame " << i << " sample " << k;
        ASSERT_GE(std::abs(got), std::abs(was) - 1) << "frame " << i << " sample " << k;
        smaller += std::abs(got) < std::abs(was);
      }
    }
    previous = in;
  }
  // Rounding would have given most of these back whole.
  EXPECT_GT(smaller, 100);
}

// A full-scale square wave of period 32, continuing over frames.
frame square_frame(int index) {
  frame f(k_frame);
  for (int k = 0; k < k_frame; ++k) f[static_cast<size_t>(k)] = ((index * k_frame + k) / 16) % 2 ? 32767 : -32767;
  return f;
}

void gain_control_limits_peaks() {
  struct Case {
    const char* name;
    bool agc;
    int lowest_peak;
    int highest_peak;
  };
  // The limit applies to the frame before the synthesis window; the
  // overlap-add of two limited frames may pass it by the window's ripple.
  const Case cases[] = {{"gain control", true, 27000, 28100}, {"no gain control", false, 32000, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preprocessor p;
    p.set(SPEEX_PREPROCESS_SET_AGC, c.agc);
    // A target at full scale keeps the gain near 1 for this input.
    float level = 32768;
    ASSERT_EQ(speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level), 0);
    int peak = 0;
    for (int i = 0; i < 100; ++i) {
      frame f = square_frame(i);
      p.run(f);
      for (spx_int16_t v : f) peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    EXPECT_LE(peak, c.highest_peak);
    EXPECT_GE(peak, c.lowest_peak);
  }
}

void overlap_add_saturates() {
  preprocessor p;
  uint32_t seed = 1;
  // A noise estimate high in the upper bands takes the square's upper
  // harmonics away, and the square overshoots full scale.
  for (int i = 0; i < 100; ++i) {
    frame f = noise_frame(5000, seed);
    p.run(f);
  }
  int saturated = 0;
  for (int i = 0; i < 10; ++i) {
    const frame in = square_frame(i);
    frame f = in;
    p.run(f);
    if (i == 0) continue;
    for (int k = 0; k < k_frame; ++k) {
      const int got = f[static_cast<size_t>(k)];
      saturated += got == 32767 || got == -32768;
      // One frame late is a whole number of periods, so the output follows
      // the input's halves; the overshoot is right after each edge. A value
      // past the range that wrapped round would land at the other end.
      const bool high = in[static_cast<size_t>(k)] > 0;
      ASSERT_TRUE(high ? got > -32000 : got < 32000) << "frame " << i << " sample " << k << ": " << got;
    }
  }
  EXPECT_GT(saturated, 0);
}

void ratio_of_the_last_frame() {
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

void one_playback_frame_ahead() {
  canceller c;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh" : "after reset");
    uint32_t seed = 21;
    frame out(k_frame);
    // The first capture starts the buffering (against silence).
    const frame start = noise_frame(3000, seed);
    speex_echo_capture(c.state, start.data(), out.data());
    // Three playback frames in a row: room for the first two only.
    for (int i = 0; i < 3; ++i) {
      const frame play = noise_frame(3000, seed);
      speex_echo_playback(c.state, play.data());
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const frame rec = noise_frame(3000, seed);
      speex_echo_capture(c.state, rec.data(), out.data());
      // A capture without its playback frame comes out as it went in; the
      // canceller's filters change every other.
      EXPECT_EQ(out == rec, i == 2);
    }
    speex_echo_state_reset(c.state);
  }
}

// Every edge case of the extensions, one row each.
TEST(SpeexExtensions, EdgeCases) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"each preprocessor owns one detector (request 501); unknown requests fail", each_state_owns_one_detector},
      {"3 with speech detection off; 0 for digital silence and 3 for speech with it on", result_bits_come_from_the_detector},
      {"speech with Pframe at .99 or below never moves the long-term loudness", loudness_learns_only_from_clear_speech},
      {"frames without speech leave loudness and gain alone", frames_without_speech_change_nothing},
      {"a canceller whose ratio stays at .2 or more freezes the gain", much_residual_echo_freezes_the_gain},
      {"gains that fell after unstable input are given back newest first, the last with an update", fallen_gains_are_given_back},
      {"the overlap-add truncates toward zero", overlap_add_truncates},
      {"with the gain control on, peaks are limited to 28000", gain_control_limits_peaks},
      {"values outside the 16-bit range saturate", overlap_add_saturates},
      {"the canceller gives the residual-to-error ratio of its last frame (request 500)", ratio_of_the_last_frame},
      {"the canceller buffers one playback frame ahead of the captures", one_playback_frame_ahead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
