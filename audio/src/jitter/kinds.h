#pragma once

#include "audio/jitter_buffer.h"

namespace brenlo {

// The three kinds behind create_jitter_buffer.
vexa::refc_obj<i_audio_jitter_buffer> create_order_buffer();
vexa::refc_obj<i_audio_jitter_buffer> create_adaptive_buffer();
vexa::refc_obj<i_audio_jitter_buffer> create_speex_kind_buffer();

}  // namespace brenlo
