// A WAV file for the virtual microphone: any bytes give samples in range
// or are refused with a reason, never a read past the end.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "audio_host/virtual_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    uint32_t rate = 0;
    const auto samples = audio_host::read_wav_pcm16(std::string(reinterpret_cast<const char*>(data), size), rate);
    if (rate < 1000 || rate > 384000 || samples.empty()) __builtin_trap();
    for (const float s : samples) {
      if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
