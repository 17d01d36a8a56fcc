#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "audio/device_info.h"
#include "audio_host/host.h"

namespace brenlo {

// A device of the host in one direction. It follows the device's volume
// and tells the sink that the system sink attaches.
class linux_device_info : public i_audio_device_info {
public:
  linux_device_info(std::shared_ptr<audio_host::host> host, audio_host::direction dir, std::string id,
                    std::string name);
  ~linux_device_info() override;

  uint32_t type() override { return static_cast<uint32_t>(dir_); }
  uint32_t default_mask() override;
  std::string id() override { return id_; }
  std::string secondary_id() override { return {}; }
  std::string name() override { return name_; }
  void set_volume(int32_t percent) override;
  int32_t volume() override;
  void set_flag(bool) override {}
  bool flag() override { return false; }
  uint32_t level() override { return 0; }
  void set_level(uint32_t) override {}
  bool available() override { return true; }

  // Where the system sink's device_added stores the device-info sink.
  vexa::refc_obj<i_audio_device_info_sink>* sink_handle() { return &sink_; }
  // Starts following the device's volume. Called once the system sink has
  // had its chance to store the sink, so the notification thread only
  // ever reads it.
  void watch_volume();
  const std::shared_ptr<audio_host::host>& host() const { return host_; }

private:
  void on_volume_changed();

  const std::shared_ptr<audio_host::host> host_;
  const audio_host::direction dir_;
  const std::string id_;
  const std::string name_;
  // Written by the caller's thread and the notification thread; the last
  // writer wins.
  std::atomic<int32_t> volume_{100};
  // Set once through the handle before watch_volume.
  vexa::refc_obj<i_audio_device_info_sink> sink_;
  uint64_t listener_ = 0;
};

class linux_capture_device_info final : public linux_device_info {
public:
  linux_capture_device_info(std::shared_ptr<audio_host::host> host, std::string id, std::string name)
      : linux_device_info(std::move(host), audio_host::direction::capture, std::move(id), std::move(name)) {}
};

class linux_playback_device_info final : public linux_device_info {
public:
  linux_playback_device_info(std::shared_ptr<audio_host::host> host, std::string id, std::string name)
      : linux_device_info(std::move(host), audio_host::direction::playback, std::move(id), std::move(name)) {}
};

// One side of the voice device: fixed answers.
class linux_vpio_device_info final : public i_audio_device_info {
public:
  explicit linux_vpio_device_info(uint32_t direction) : direction_(direction) {}

  uint32_t type() override { return direction_; }
  uint32_t default_mask() override { return 7; }
  std::string id() override { return "system"; }
  std::string secondary_id() override { return "system"; }
  std::string name() override { return "VoiceProcessingIO"; }
  void set_volume(int32_t) override {}
  int32_t volume() override { return 100; }
  void set_flag(bool) override {}
  bool flag() override { return false; }
  uint32_t level() override { return 100; }
  void set_level(uint32_t) override {}
  bool available() override { return true; }

  vexa::refc_obj<i_audio_device_info_sink>* sink_handle() { return &sink_; }

private:
  const uint32_t direction_;
  vexa::refc_obj<i_audio_device_info_sink> sink_;
};

}  // namespace brenlo
