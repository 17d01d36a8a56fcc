#pragma once

#include <string>

#include "audio/audio_system.h"
#include "audio/device.h"
#include "audio/dsp_graph.h"
#include "audio/format.h"
#include "audio/mixer.h"
#include "audio/playback_mixer.h"
#include "base/core/refc.h"

namespace brenlo {

// A user of a capture: processed frames of the mixer's frame format. Every
// call comes on the system mixer's executor.
class i_audio_dsp_capture_sink : public i_audio_device_interface_sink {
public:
  // The packet is refilled for the next frame: copy what is kept.
  virtual void dsp_frame(const audio_dsp_packet& packet) = 0;
};

// Told when the playback device opens and closes, on the mixer's executor.
class i_audio_system_mixer_sink : public vexa::refc_obj_class {
public:
  virtual void playback_device_opened(const std::string& device_id, const shared_audio_format& format) = 0;
  // The error is always empty.
  virtual void playback_device_closed(const vexa::exception* error) = 0;
};

// Plays every stream through one playback device and cleans every capture
// device's signal once, with the played signal as echo reference, for all
// of that device's users. All of its state lives on one serial executor;
// the operations may be called from any thread and only post work, but for
// executor and create_playback_channel.
class i_audio_system_mixer : public vexa::refc_obj_class {
public:
  // Valid while the mixer lives.
  virtual vexa::executor executor() = 0;
  // Closes the open playback device unless it is this one, then opens it;
  // an empty description only closes.
  virtual void set_playback_device(const vexa::refc_obj<i_audio_device_info>& info) = 0;
  virtual vexa::refc_obj<i_audio_playback_device_mixer_channel> create_playback_channel(
      const vexa::refc_obj<i_audio_stream>& stream, const vexa::refc_obj<i_audio_mixer_channel_sink>& sink) = 0;
  // Empty for an empty description. The device opens with its first
  // capture and closes with its last; destroying a capture closes it.
  virtual vexa::refc_obj<i_audio_capture> create_capture(const vexa::refc_obj<i_audio_device_info>& info,
                                                         const vexa::refc_obj<i_audio_dsp_capture_sink>& sink) = 0;
  // Echo cancellation and ducking take effect while a playback device is
  // open; never for the voice device, which cancels its own echo.
  virtual void set_echo_cancelation(bool value) = 0;
  virtual void set_auto_gain(bool value) = 0;
};

// Throws "scheduler_pool" where the host offers no scheduler pool. When the
// last handle goes, the mixer closes its devices and ends on its executor.
vexa::refc_obj<i_audio_system_mixer> create_system_mixer(const vexa::refc_obj<i_audio_system>& system,
                                                         const audio_frame_format& frame_format,
                                                         const vexa::refc_obj<i_audio_system_mixer_sink>& sink);

}  // namespace brenlo
