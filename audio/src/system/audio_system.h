#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_system.h"
#include "audio_host/host.h"
#include "base/tasks/queued_executor.h"
#include "device_info.h"
#include "duplex_device.h"

namespace brenlo {

// The state of the audio system that its tasks and the host's listeners
// hold; the system's handle owns it and removes the listeners before it
// lets go.
class linux_audio_system_core final : public vexa::refc_obj_class {
public:
  linux_audio_system_core(std::shared_ptr<audio_host::host> host, const vexa::refc_obj<i_audio_system_sink>& sink);

  // Posts a member of the core with a reference to it.
  void post(void (linux_audio_system_core::*member)());

  void refresh_devices();
  // Makes the voice device and announces its two sides; when it cannot be
  // made, no voice device is offered.
  void create_duplex_device();
  void on_default_device_changed();

  vexa::refc_obj<linux_duplex_device> duplex();

  vexa::refc_obj<i_audio_device_info> find(audio_host::direction dir, const std::string& id);
  vexa::executor executor() { return executor_.as_executor(); }

  const std::shared_ptr<audio_host::host> host;
  const vexa::refc_obj<i_audio_system_sink> sink;

private:
  template <class Info>
  void refresh(audio_host::direction dir, std::map<std::string, vexa::refc_obj<linux_device_info>>& map);

  vexa::queued_executor executor_;
  // Guards the maps: written on the executor, read by callers on their
  // threads, who see a map from before or after each change.
  std::mutex lock_;
  std::map<std::string, vexa::refc_obj<linux_device_info>> capture_devices_;
  std::map<std::string, vexa::refc_obj<linux_device_info>> playback_devices_;
  vexa::refc_obj<linux_duplex_device> duplex_;
  vexa::refc_obj<linux_vpio_device_info> voice_capture_info_;
  vexa::refc_obj<linux_vpio_device_info> voice_playback_info_;
};

class linux_audio_system final : public i_audio_system {
public:
  linux_audio_system(std::shared_ptr<audio_host::host> host, const vexa::refc_obj<i_audio_system_sink>& sink);
  ~linux_audio_system() override;

  vexa::refc_obj<i_audio_capture> open_capture(const vexa::refc_obj<i_audio_device_info>& info,
                                               const vexa::refc_obj<i_audio_capture_sink>& sink) override;
  vexa::refc_obj<i_audio_playback> open_playback(const vexa::refc_obj<i_audio_device_info>& info,
                                                 const vexa::refc_obj<i_audio_playback_sink>& sink) override;
  vexa::refc_obj<i_audio_device_info> default_capture_device() override;
  vexa::refc_obj<i_audio_device_info> default_playback_device() override;

  // The serial executor of the system's tasks.
  vexa::executor executor() { return core_->executor(); }
  // The voice device, empty when there is none.
  vexa::refc_obj<linux_duplex_device> duplex() { return core_->duplex(); }

private:
  vexa::refc_obj<linux_audio_system_core> core_;
  std::vector<uint64_t> listeners_;
};

}  // namespace brenlo
