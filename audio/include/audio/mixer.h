#pragma once

#include <cstdint>

#include "audio/format.h"
#include "base/core/refc.h"

namespace brenlo {

// Told once when its channel leaves the mixer (closed, finished and dry,
// or the mixer gone).
class i_audio_mixer_channel_sink : public vexa::refc_obj_class {
public:
  virtual void channel_ended() = 0;
};

// One input of a mixer. Like the mixer, called from one thread at a time.
class i_audio_mixer_channel : public vexa::refc_obj_class {
public:
  // Drops the stream; the channel leaves at the next mix.
  virtual void close() = 0;
  // The channel leaves at the first mix in which its stream gives nothing.
  virtual void finish() = 0;
};

// Sums streams into a device buffer, clamping after every addition. It
// takes no lock: every call for one mixer (channel changes included) must
// come from one thread at a time; the playback mixer keeps them apart from
// the render thread.
class i_audio_mixer : public vexa::refc_obj_class {
public:
  virtual audio_format format() = 0;
  // Throws vexa::exception "invalid_stream" for an empty stream and adds
  // nothing; the sink may be empty.
  virtual vexa::refc_obj<i_audio_mixer_channel> add_channel(const vexa::refc_obj<i_audio_stream>& stream,
                                                           const vexa::refc_obj<i_audio_mixer_channel_sink>& sink) = 0;
  // Fills count frames of format() into buffer and returns the most frames
  // any stream gave. A channel whose stream has fewer than lead_limit
  // (40 ms) frames read ahead of what advance reported played reads
  // urgently. Each stream sample counts as mono: with several output
  // channels the sum goes to every channel of its frame. Signed 16-bit
  // sums clamp at ±32000, float sums at ±1.0; other sample types add
  // nothing.
  virtual uint32_t mix(void* buffer, uint32_t count) = 0;
  // count frames were played: every channel's lead shrinks by it.
  virtual void advance(uint32_t count) = 0;
};

vexa::refc_obj<i_audio_mixer> create_mixer(const audio_format& format);

}  // namespace brenlo
