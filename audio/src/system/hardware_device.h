#pragma once

#include <memory>
#include <string>

#include "audio/device.h"
#include "audio_host/host.h"
#include "buffer_list.h"
#include "base/threads/locks.h"

namespace brenlo {

class linux_device_info;

// A capture device of the host: mono signed 16-bit at the device's own
// rate, every block handed to the sink as a packet on the I/O thread.
class linux_capture_device final : public i_audio_capture {
public:
  // Throws vexa::exception with the failing step's text; a half-built unit
  // is then stopped and disposed and the sink hears nothing.
  static vexa::refc_obj<linux_capture_device> open(linux_device_info& info,
                                                   const vexa::refc_obj<i_audio_capture_sink>& sink);
  ~linux_capture_device() override;

  vexa::executor executor() override { return executor_; }
  std::string device_id() override { return device_id_; }
  void close() override;

  // Frames per block the unit granted.
  uint32_t block_frames() const { return block_frames_; }

  class device_data;

private:
  linux_capture_device(std::string device_id, const vexa::refc_obj<i_audio_capture_sink>& sink);
  static void run_locked(void* context, void (*run)(void*), void (*del)(void*), void* argument);

  vexa::executor executor_;
  std::string device_id_;
  vexa::refc_obj<device_data> data_;
  uint32_t block_frames_ = 0;
};

// A playback device of the host: takes mono signed 16-bit at 16000 Hz,
// the host converts; the sink renders each block under the device's lock.
class linux_playback_device final : public i_audio_playback {
public:
  static vexa::refc_obj<linux_playback_device> open(linux_device_info& info,
                                                    const vexa::refc_obj<i_audio_playback_sink>& sink);
  ~linux_playback_device() override;

  // Runs a task at once under the lock the renders take. It reaches the
  // device itself, so whoever holds it stops using it before the device
  // goes.
  vexa::executor executor() override { return executor_; }
  std::string device_id() override { return device_id_; }
  void close() override;

  class device_data;

private:
  linux_playback_device(std::string device_id, const vexa::refc_obj<i_audio_playback_sink>& sink);
  static void run_locked(void* context, void (*run)(void*), void (*del)(void*), void* argument);

  vexa::executor executor_;
  std::string device_id_;
  vexa::refc_obj<device_data> data_;
};

}  // namespace brenlo
