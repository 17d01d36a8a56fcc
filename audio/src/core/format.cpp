/*
 * Looks sample widths up in one table and builds the rate/bits/channels text, such as 48000/16/2,
 * from them.
 */
#include "audio/format.h"

namespace brenlo {

namespace {
// Indexed by sample type.
constexpr uint32_t k_bits[] = {8, 8, 16, 32, 32};
}  // namespace

std::string audio_format::to_string() const {
  return std::to_string(rate) + "/" + std::to_string(bits_per_sample()) + "/" + std::to_string(channels);
}

// A type past sample_float gives 0 bits, and so 0 bytes, instead of an index outside the table.
uint32_t audio_format::bits_per_sample() const { return sample_type <= sample_float ? k_bits[sample_type] : 0; }

uint32_t audio_format::bytes_per_sample() const { return bits_per_sample() / 8; }

}  // namespace brenlo
