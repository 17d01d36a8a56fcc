#pragma once

#include "audio/format.h"
#include "audio/processor.h"
#include "base/core/refc.h"

namespace brenlo {

// Reads a RIFF (or RIFX) WAVE file fed in pieces of any size: process takes
// the next bytes of the file and appends the PCM bytes of its "data" chunk,
// in native (little-endian) order, to out, returning their number.
//
// Only plain PCM of 8 bits (unsigned) or 16 bits (signed) is read. Anything
// else — not a WAVE file, another format tag, other sample sizes, a "fmt "
// body under 16 bytes or over 64 KiB, no channel or a rate of 0 — fails the
// decoder for good: every later call returns 0 and it never becomes ready.
// A file that ends early leaves the decoder waiting. Chunks it passes over
// are dropped as their bytes arrive, so it never holds more than a "fmt "
// body.
class i_wav_decoder : public i_audio_codec {
public:
  // The "data" chunk has been reached.
  virtual bool ready() = 0;
  // The format of "fmt " (signed 16-bit, 16000 Hz, mono before it).
  virtual audio_format format() = 0;
};

vexa::refc_obj<i_wav_decoder> create_wav_decoder();

}  // namespace brenlo
