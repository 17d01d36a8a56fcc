#pragma once

#include "audio/format.h"
#include "audio/transform.h"

namespace brenlo {

// The converter a stream needs from source to target: none when they are
// equal. Throws "unsupported_transform" for a pair without a conversion
// and for a format that is not valid, equal or not, so a stream never
// takes a format it cannot size.
vexa::refc_obj<i_audio_transform> converter_for(const audio_format& source, const audio_format& target);

}  // namespace brenlo
