#pragma once

#include <cstdint>
#include <string>

#include "audio/format.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/tasks/executor.h"

namespace brenlo {

// What a capture device hands its sink: the device's format, shared with
// the device (which updates it in place), and the samples.
struct audio_packet {
  shared_audio_format format;
  netbuf data;
};

// An open device. The caller owns it; the audio system keeps no reference.
class i_audio_device : public vexa::refc_obj_class {
public:
  // Runs a task under the device's lock, so never at the same time as a
  // render call of a playback device.
  virtual vexa::executor executor() = 0;
  virtual std::string device_id() = 0;
  // Stops the device and tells its sink device_closed; a device closes
  // once for good, but telling the sink again is harmless.
  virtual void close() = 0;
};

class i_audio_capture : public i_audio_device {};
class i_audio_playback : public i_audio_device {};

// What a device reports to whoever opened it.
class i_audio_device_interface_sink : public vexa::refc_obj_class {
public:
  // The device is running in format; tasks that must stay apart from its
  // callbacks go to executor (empty for a device without one).
  virtual void device_opened(const std::string& device_id, const shared_audio_format& format,
                             const vexa::executor& executor) = 0;
  // error is empty when the device closed normally.
  virtual void device_closed(const vexa::exception* error) = 0;
};

class i_audio_capture_sink : public i_audio_device_interface_sink {
public:
  // On the device's I/O thread, without the device's lock.
  virtual void device_packet(const audio_packet& packet) = 0;
};

class i_audio_playback_sink : public i_audio_device_interface_sink {
public:
  // count frames were played.
  virtual void device_progress(uint32_t count) = 0;
  // Fills frames frames of the device's format into buffer, on the
  // device's render thread under its lock; returns the frames of real
  // audio (the device does not use it).
  virtual uint32_t render(void* buffer, uint32_t frames) = 0;
};

}  // namespace brenlo
