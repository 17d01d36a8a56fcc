#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "audio/device_info.h"
#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_session_abi.h"

// The talk plug-in's user settings and the audio devices the settings page
// offers: it keeps the devices the audio framework reports, decides which
// microphone and speaker a call uses and publishes the device lists and
// their defaults in the settings schema.

namespace talk {

class settings final : public vexa::refc_obj_class {
public:
  // The process's one instance, made on first use.
  static vexa::refc_obj<settings> instance();

  // Each true only for the exact text "true" of its setting, read from the
  // session's settings when one is given, else from the program's.
  bool echo_cancelation(plugin_abi::session_program_ifc* session = nullptr);
  bool auto_gain(plugin_abi::session_program_ifc* session = nullptr);
  bool system_audio_mode(plugin_abi::session_program_ifc* session = nullptr);

  // Whether both directions have the combined voice device "system".
  bool system_device_supported();
  // Devices known of a kind (0 capture, 1 playback).
  size_t audio_device_count(int32_t kind);

  // The microphone a call uses: "system" in system mode when both
  // directions have it (*system then true), else the stored device when it
  // is listed, else the cached or the first one; none without devices.
  vexa::refc_obj<brenlo::i_audio_device_info> get_preferred_audio_capture_device(
      plugin_abi::session_program_ifc* session = nullptr, bool* system = nullptr);
  vexa::refc_obj<brenlo::i_audio_device_info> get_preferred_audio_playback_device(
      plugin_abi::session_program_ifc* session = nullptr);

  // A device came (added) or went; the lists, counts and defaults follow.
  void manage_audio_devices(const vexa::refc_obj<brenlo::i_audio_device_info>& device, bool added);
  // Publishes the kind's device list and, while none is set, its default.
  void update_audio_settings(int32_t kind);

private:
  settings() = default;
  ~settings() override = default;

  using device = vexa::refc_obj<brenlo::i_audio_device_info>;
  device preferred(plugin_abi::session_program_ifc* session, int32_t kind, bool* system);

  vexa::rec_mutex lock_;
  std::map<int32_t, std::map<std::string, device>> audio_devices_;  // lock_
  device preferred_capture_;                                        // lock_
  device preferred_playback_;                                       // lock_
};

}  // namespace talk
