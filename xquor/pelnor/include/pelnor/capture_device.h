#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/core/signals.h"
#include "base/threads/locks.h"
#include "pelnor/video_frame.h"

namespace quor::camera {
class camera_host;
}

namespace Pelnor {

// A camera: an id, a display name and a small state machine, with signals
// for its state and its frames. Operations are serialised by the device's
// own recursive mutex.
class CaptureDevice : public vexa::refc_obj_class {
public:
  enum DeviceState : int32_t {
    Closed = 0,     // not open
    Opening = 1,    // being opened (stays so when the open failed by an error)
    Opened = 2,     // open, not capturing
    Capturing = 4,  // frames flow
    Closing = 6,    // being closed
  };

  CaptureDevice(std::string id, std::string name);
  ~CaptureDevice() override;

  virtual DeviceState getState();
  // Opens the device with the "VideoSize" option ("%d,%d", else 320 x 240)
  // on the library executor (at once without one), when it is then closed.
  virtual void configure(const std::map<std::string, std::string>& options);
  virtual void closeLater();
  virtual void startLater();
  virtual bool isCapturing();
  virtual void stopLater();
  virtual void applyOptions(const std::map<std::string, std::string>& options);
  virtual void open(int width, int height);
  virtual void close();
  virtual void start();
  virtual void stop();

  vexa::signal1<DeviceState> stateSignal;
  vexa::signal1<VideoFrameRef> frameSignal;
  const std::string id;
  const std::string name;

protected:
  vexa::rec_mutex mutex_;
  DeviceState state_ = Closed;

private:
  void closeBase();
};

namespace AVFoundation {

// A camera of the camera session: every operation goes to the one session
// of the process, which holds at most one camera open.
class CaptureDevice : public Pelnor::CaptureDevice {
public:
  using Pelnor::CaptureDevice::CaptureDevice;
  ~CaptureDevice() override;

  void applyOptions(const std::map<std::string, std::string>& options) override;
  // Throws the session's vexa::exception ("Capture device not found.",
  // "Trying to open capture device, but another is already open.") after
  // setting Closed, so the device never stays in Opening.
  void open(int width, int height) override;
  void close() override;
  void start() override;
  void stop() override;

private:
  void setState(DeviceState state);
};

// (id, name) of a camera as the session lists it.
struct DeviceEntry {
  std::string id;
  std::string name;
};

// Uses host for the cameras of the process instead of the system's; call
// before the video system starts.
void useCameraHost(std::shared_ptr<quor::camera::camera_host> host);

}  // namespace AVFoundation

// The cameras of the process, keyed by id, with signals for arrivals and
// removals.
class CaptureDeviceDriver : public vexa::refc_obj_class {
public:
  // Appends every camera in id order.
  virtual void getDevices(std::vector<vexa::refc_obj<Pelnor::CaptureDevice>>& list);
  // The camera with exactly that id; with the enumerator on, an empty id
  // gives the first camera in id order.
  virtual vexa::refc_obj<Pelnor::CaptureDevice> deviceById(const std::string& id);

  // An added reference to the driver, empty before the video system starts.
  static vexa::refc_obj<CaptureDeviceDriver> instance();

  vexa::signal1<vexa::refc_obj<Pelnor::CaptureDevice>> deviceAdded;
  vexa::signal1<vexa::refc_obj<Pelnor::CaptureDevice>> deviceRemoved;
};

class CaptureDeviceDriverImpl : public CaptureDeviceDriver {
public:
  // The enumerator's callback with the complete current list.
  static void updateDevices(const std::vector<AVFoundation::DeviceEntry>& entries);
  // The list once, without the enumerator: a later entry with a known id
  // replaces the earlier device; nothing is announced.
  static void fillDevices(const std::vector<AVFoundation::DeviceEntry>& entries);
  // Makes the driver singleton (the video system's start).
  static void create();
};

}  // namespace Pelnor
