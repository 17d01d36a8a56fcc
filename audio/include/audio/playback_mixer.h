#pragma once

#include <cstdint>

#include "audio/device.h"
#include "audio/format.h"
#include "audio/mixer.h"
#include "base/core/refc.h"

namespace brenlo {

// Where the playback mixer passes on what its device reports, and the
// audio it has just rendered.
class i_audio_playback_device_mixer_sink : public i_audio_device_interface_sink {
public:
  virtual void device_progress(uint32_t count) = 0;
  // The block just mixed, in the device's format, on the render thread.
  virtual void device_data(const void* data, uint32_t frames) = 0;
};

// One stream playing through the playback mixer.
class i_audio_playback_device_mixer_channel : public vexa::refc_obj_class {
public:
  // The stream stops at the next render.
  virtual void stop() = 0;
  // The stream stops once it runs dry.
  virtual void finish() = 0;
};

// Plays any number of streams on one playback device: the device is opened
// with device_sink(), and each render mixes every channel straight into
// the device's buffer in the device's format. Channel changes run at once
// on the caller's thread, taking turns with the device's render calls; the
// executor the device hands over is passed on to the upper sink, never
// given work, so nothing queued here can outlive the device.
class i_audio_playback_device_mixer : public vexa::refc_obj_class {
public:
  virtual vexa::refc_obj<i_audio_playback_sink> device_sink() = 0;
  // The channel has joined the mixer when this returns. An empty stream
  // gives a channel that never plays.
  virtual vexa::refc_obj<i_audio_playback_device_mixer_channel> create_channel(
      const vexa::refc_obj<i_audio_stream>& stream, const vexa::refc_obj<i_audio_mixer_channel_sink>& sink) = 0;
  // Stops every channel; the destructor closes too.
  virtual void close() = 0;
};

// upper may be empty.
vexa::refc_obj<i_audio_playback_device_mixer> create_playback_mixer(
    const vexa::refc_obj<i_audio_playback_device_mixer_sink>& upper);

}  // namespace brenlo
