#pragma once

#include <cstdint>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

namespace brenlo {

// The one operation of codecs and transforms: read a buffer, append the
// result to another.
class i_audio_processor {
public:
  virtual ~i_audio_processor() = default;
  // Appends what in turns into to out and returns a byte count whose sense
  // each processor gives (bytes appended, or bytes of in consumed). Throws
  // vexa::exception where the processor says so; out then keeps what was
  // appended before the failure.
  virtual uint32_t process(const netbuf& in, netbuf& out) = 0;
};

// A processor shared by reference count: the codecs and the WAV decoder.
class i_audio_codec : public vexa::refc_obj_class, public i_audio_processor {};

}  // namespace brenlo
