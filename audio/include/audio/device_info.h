#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"

namespace brenlo {

// Told of changes to one described device.
class i_audio_device_info_sink : public vexa::refc_obj_class {
public:
  // On the host's notification thread.
  virtual void volume_changed(int32_t old_volume, int32_t new_volume) = 0;
};

// Directions of i_audio_device_info::type.
enum audio_device_direction : uint32_t { device_capture = 0, device_playback = 1 };

// Names one audio device of one direction to the rest of the system.
class i_audio_device_info : public vexa::refc_obj_class {
public:
  virtual uint32_t type() = 0;
  // 7 while the device is the system's default of its direction, else 0.
  virtual uint32_t default_mask() = 0;
  virtual std::string id() = 0;
  virtual std::string secondary_id() = 0;
  virtual std::string name() = 0;
  // Percent, 0 to 100; other values are refused.
  virtual void set_volume(int32_t percent) = 0;
  virtual int32_t volume() = 0;
  virtual void set_flag(bool value) = 0;
  virtual bool flag() = 0;
  virtual uint32_t level() = 0;
  virtual void set_level(uint32_t value) = 0;
  virtual bool available() = 0;
};

}  // namespace brenlo
