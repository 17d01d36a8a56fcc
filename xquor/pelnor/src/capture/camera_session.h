#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/threads/locks.h"
#include "camera/camera_host.h"
#include "pelnor/capture_device.h"

namespace Pelnor::AVFoundation {

// The one camera session of the process over the camera host: at most one
// camera open, its frames emitted on the open device's frame signal from
// the host's capture thread.
class VideoCaptureSession {
public:
  explicit VideoCaptureSession(std::shared_ptr<quor::camera::camera_host> host);

  std::vector<DeviceEntry> listDevices();
  // Throws vexa::exception "Capture device not found." for a camera the host
  // does not list and "Trying to open capture device, but another is already
  // open." while one is open; false when the host cannot open it.
  bool openDevice(const vexa::refc_obj<CaptureDevice>& device);
  bool isDeviceOpen(const CaptureDevice* device);
  void closeDevice(const vexa::refc_obj<CaptureDevice>& device);
  // Throw "Starting capture with wrong device" / "Stopping capture with
  // wrong device" for another device than the open one.
  void startCapture(const vexa::refc_obj<CaptureDevice>& device);
  void stopCapture(const vexa::refc_obj<CaptureDevice>& device);

  quor::camera::camera_host* host() const { return host_.get(); }

private:
  void onFrame(const quor::camera::frame& f);

  std::shared_ptr<quor::camera::camera_host> host_;
  // Serialises the host's operations; the frame callback never takes it,
  // so stopping the host (which waits for the callback) may hold it.
  std::mutex host_mutex_;
  // Guards the open device; taken by the frame callback around its emission.
  vexa::rec_mutex mutex_;
  vexa::refc_obj<CaptureDevice> current_;
  bool running_ = false;
};

// The session of the process; null before the camera layer starts.
VideoCaptureSession* session();
// Starts the camera layer once: the session and the device list (with the
// enumerator flag, an enumerator that follows arrivals and removals).
void startCameraLayer();

}  // namespace Pelnor::AVFoundation
