#pragma once

#include <cstddef>
#include <cstdint>

namespace brenlo {

// Attenuates a signal while the far end speaks, moving 1 dB per millisecond
// between 0 and 10 dB so that the change makes no click.
class ducker {
public:
  // Q15 gains for 0 to 40 dB in 1 dB steps.
  static const int16_t k_gains[41];
  static constexpr int32_t k_deepest = 10;

  // Scales samples in place: while duck is set the attenuation starts at
  // 1 dB (when it was off) and grows by 1 dB after every samples_per_ms
  // samples, else it shrinks by as much, down to none.
  void apply(int16_t* samples, size_t count, size_t samples_per_ms, bool duck);
  void reset() { step_ = 0; }
  // The attenuation in dB.
  int32_t step() const { return step_; }

private:
  int32_t step_ = 0;
};

}  // namespace brenlo
