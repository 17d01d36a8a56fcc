#pragma once

// Test signals and the small spectral and alignment checks that the audio
// tests make of what the chain produces.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

namespace signals {

constexpr double k_pi = 3.14159265358979323846;

// A sine of amplitude × 32767, the same in every channel.
inline std::vector<int16_t> sine(double frequency, double rate, size_t frames, double amplitude, int channels = 1) {
  std::vector<int16_t> out;
  out.reserve(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * k_pi * frequency * i / rate)));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

inline netbuf to_netbuf(const std::vector<int16_t>& samples) {
  return netbuf::from_buffer(reinterpret_cast<const char*>(samples.data()), static_cast<int>(samples.size() * 2));
}

inline std::vector<int16_t> from_bytes(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

inline std::vector<int16_t> samples_of(const netbuf& buffer) { return from_bytes(buffer.to_string()); }

// |DFT| of x at one frequency, over the whole signal.
inline double magnitude_at(const std::vector<int16_t>& x, double frequency, double rate) {
  double re = 0;
  double im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * k_pi * frequency * i / rate;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return std::hypot(re, im) / (x.empty() ? 1 : x.size());
}

// The power of x at one frequency, up to a scale shared by all frequencies.
inline double power_at(const std::vector<int16_t>& x, double frequency, double rate) {
  const double magnitude = magnitude_at(x, frequency, rate);
  return magnitude * magnitude;
}

// The frequency with the largest magnitude among low, low + step, … high.
inline double peak_frequency(const std::vector<int16_t>& x, double rate, double low, double high, double step) {
  double best = low;
  double best_magnitude = -1;
  for (double f = low; f <= high; f += step) {
    const double m = magnitude_at(x, f, rate);
    if (m > best_magnitude) {
      best_magnitude = m;
      best = f;
    }
  }
  return best;
}

// Longest run of exact zeros.
inline size_t longest_zero_run(const std::vector<int16_t>& x) {
  size_t longest = 0;
  size_t run = 0;
  for (int16_t v : x) {
    run = v == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

struct comparison {
  int lag = 0;        // test[i + lag] lines up with reference[i]
  double gain = 0;    // test × gain fits reference best
  double snr_db = 0;  // reference power over the power of what is left
};

// Lines test up with reference within ±max_lag samples (by the largest
// correlation), fits a gain, and gives the signal-to-noise ratio of the
// fit over the overlapping part.
inline comparison compare_aligned(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
                                  int max_lag) {
  comparison best;
  double best_correlation = -std::numeric_limits<double>::infinity();
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double correlation = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(test.size())) continue;
      correlation += double(reference[i]) * test[j];
    }
    if (correlation > best_correlation) {
      best_correlation = correlation;
      best.lag = lag;
    }
  }
  double cross = 0;
  double test_power = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const long j = static_cast<long>(i) + best.lag;
    if (j < 0 || j >= static_cast<long>(test.size())) continue;
    cross += double(reference[i]) * test[j];
    test_power += double(test[j]) * test[j];
  }
  best.gain = test_power > 0 ? cross / test_power : 0;
  double signal = 0;
  double noise = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const long j = static_cast<long>(i) + best.lag;
    if (j < 0 || j >= static_cast<long>(test.size())) continue;
    const double e = reference[i] - best.gain * test[j];
    signal += double(reference[i]) * reference[i];
    noise += e * e;
  }
  best.snr_db = noise > 0 ? 10 * std::log10(signal / noise) : 200;
  return best;
}

}  // namespace signals
