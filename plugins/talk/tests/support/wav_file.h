/*
 * Builds a mono or multichannel sound in memory as a 44-byte header followed by the samples, with
 * every number little-endian.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A 16-bit PCM WAV file's bytes, as the shipped tones are.

namespace talk_fakes {

inline std::string wav_file(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels) {
  std::string out;
  auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  out += "RIFF";
  // Counts the bytes after this field: 160 samples give 36 + 320 = 356.
  put(36 + data_bytes, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  out += "data";
  put(data_bytes, 4);
  // Samples keep their given order, so callers interleave the channels themselves.
  for (int16_t s : samples) put(static_cast<uint16_t>(s), 2);
  return out;
}

}  // namespace talk_fakes
