#pragma once

#include <memory>
#include <string>

#include "audio/device.h"
#include "audio/device_info.h"
#include "base/core/refc.h"

namespace audio_host {
class host;
}

namespace brenlo {

// What the audio system tells its user.
class i_audio_system_sink : public vexa::refc_obj_class {
public:
  // Once, on the constructing thread, with the system's name.
  virtual void system_started(const std::string& name) = 0;
  // On the system's executor. The sink may store a device-info sink into
  // handle; the description reports to it from then on.
  virtual void device_added(const vexa::refc_obj<i_audio_device_info>& info,
                            vexa::refc_obj<i_audio_device_info_sink>* handle) = 0;
  virtual void device_removed(const vexa::refc_obj<i_audio_device_info>& info) = 0;
};

// The platform's audio devices: lists them through the sink, answers the
// defaults and opens devices by description.
class i_audio_system : public vexa::refc_obj_class {
public:
  // Empty for an empty description or one of the other direction; the
  // device's open failures are thrown as vexa::exception.
  virtual vexa::refc_obj<i_audio_capture> open_capture(const vexa::refc_obj<i_audio_device_info>& info,
                                                       const vexa::refc_obj<i_audio_capture_sink>& sink) = 0;
  virtual vexa::refc_obj<i_audio_playback> open_playback(const vexa::refc_obj<i_audio_device_info>& info,
                                                         const vexa::refc_obj<i_audio_playback_sink>& sink) = 0;
  // Listed descriptions of the current defaults, or empty.
  virtual vexa::refc_obj<i_audio_device_info> default_capture_device() = 0;
  virtual vexa::refc_obj<i_audio_device_info> default_playback_device() = 0;
};

// The audio system on the process's host; empty when there is no host or
// the system cannot be made. sink may be empty.
vexa::refc_obj<i_audio_system> create_audio_system(const vexa::refc_obj<i_audio_system_sink>& sink);
// The same on a given host (a virtual one in tests and tools).
vexa::refc_obj<i_audio_system> create_audio_system(const std::shared_ptr<audio_host::host>& host,
                                                   const vexa::refc_obj<i_audio_system_sink>& sink);

}  // namespace brenlo
