#pragma once

#include "audio/processor.h"
#include "base/core/refc.h"

namespace brenlo {

// The speex wideband codec at 16000 Hz, mono signed 16-bit, 20 ms frames
// (320 samples, 640 bytes). Its coded form is a sequence of frames, each a
// 4-byte little-endian length L followed by L bytes of one speex frame.

// process appends one length-prefixed frame for every 320 samples
// collected (samples left over complete the next call's first frame) and
// returns the bytes appended.
vexa::refc_obj<i_audio_codec> create_speex_encoder();

// process decodes the frames of its input, which comes from the peer:
// appends 640 bytes per frame and returns the input bytes consumed. An
// empty input conceals one lost frame (640 bytes, returns 640). L is
// unsigned; a length of 0, one above 1500 bytes, or one past the end of the
// input stops the loop there, so one call's output is bounded by the
// frames its input can hold. Bytes that speex cannot decode still give one
// frame of whatever the decoder makes of them.
vexa::refc_obj<i_audio_codec> create_speex_decoder();

}  // namespace brenlo
