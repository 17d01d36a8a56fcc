#pragma once

#include "audio/format.h"
#include "audio/processor.h"
#include "base/core/refc.h"

namespace brenlo {

// Converts a stream from one format to another: sample type and channel
// count, rate, or both. process appends the converted samples and returns
// the bytes appended; a rate transform keeps its filter history, so
// consecutive calls form one stream. process throws "unaligned_netbuf" for
// a chunk of the input that holds no whole number of samples (the output
// keeps what earlier chunks gave), and "too_much_data" when one call would
// append more than 16 MiB.
class i_audio_transform : public i_audio_processor, public vexa::refc_obj_class {};

// Throws vexa::exception "no_transform" when the formats are equal, and
// "unsupported_transform" for a pair it has no conversion for, or for a
// format with an unknown sample type, rate 0 or no channels. Channel
// counts that differ are met by summing a frame's samples (with clamping)
// and writing the sum to every output channel.
vexa::refc_obj<i_audio_transform> create_transform(const audio_format& source, const audio_format& target);

}  // namespace brenlo
