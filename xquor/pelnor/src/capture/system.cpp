#include "pelnor/system.h"

#include <list>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "capture/camera_session.h"
#include "capture/library.h"

namespace Pelnor {

namespace {

const vexa::errlog g_log("Pelnor");

// Receives the driver's and the active device's signals for the System.
class VideoSystemInterface : public vexa::slotable_class {
public:
  void onDeviceAdded(const vexa::refc_obj<CaptureDevice>& device);
  void onDeviceRemoved(const vexa::refc_obj<CaptureDevice>& device);
  void onFrame(const VideoFrameRef& frame);
  void onDeviceState(const CaptureDevice::DeviceState& state);
};

struct library_state {
  vexa::rec_mutex* mutex = nullptr;  // made by the first initialize
  vexa::refc_obj<System> system;
  vexa::refc_obj<VideoSystemInterface> interface;
  vexa::refc_obj<CaptureDevice> active;
  std::list<std::string> preferred;
};
library_state& lib() {
  static library_state* state = new library_state;  // outlives the static destructors' users
  return *state;
}

}  // namespace

void VideoSystemInterface::onDeviceAdded(const vexa::refc_obj<CaptureDevice>& device) {
  vexa::refc_obj<System> system;
  bool enabled = false;
  {
    vexa::rec_lock lock(lib().mutex);
    system = lib().system;
    if (!system) return;
    enabled = system->enabled;
  }
  system->deviceAdded.emit(device);
  if (enabled) System::selectDevice();
}

void VideoSystemInterface::onDeviceRemoved(const vexa::refc_obj<CaptureDevice>& device) {
  vexa::refc_obj<System> system;
  bool enabled = false;
  {
    vexa::rec_lock lock(lib().mutex);
    system = lib().system;
    if (!system) return;
    enabled = system->enabled;
  }
  system->deviceRemoved.emit(device);
  if (enabled) System::selectDevice();
}

void VideoSystemInterface::onFrame(const VideoFrameRef& frame) {
  vexa::refc_obj<System> system = System::instance();
  if (system) system->frameCaptured.emit(frame);
}

void VideoSystemInterface::onDeviceState(const CaptureDevice::DeviceState&) {
  if (System::instance()) System::updateState();
}

System::System() { lib().preferred.assign(1, std::string()); }

System::~System() {
  try {
    setState(None);
  } catch (...) {
  }
}

void System::setExecutor(vexa::executor::function_type function, void* context) {
  library::executor() = vexa::executor{function, context};
}

void System::initialize(const std::string&) {
  g_log.log("Initializing video system...");
  library_state& l = lib();
  if (!l.mutex) l.mutex = new vexa::rec_mutex;
  vexa::rec_lock lock(l.mutex);
  if (l.system) return;
  AVFoundation::startCameraLayer();
  CaptureDeviceDriverImpl::create();
  l.system = vexa::refc_obj<System>(new System);
  l.interface = vexa::refc_obj<VideoSystemInterface>(new VideoSystemInterface);
  vexa::refc_obj<CaptureDeviceDriver> driver = CaptureDeviceDriver::instance();
  if (driver) {
    driver->deviceAdded.connect(l.interface.raw(), &VideoSystemInterface::onDeviceAdded, library::executor());
    driver->deviceRemoved.connect(l.interface.raw(), &VideoSystemInterface::onDeviceRemoved, library::executor());
  }
  selectDevice();
  g_log.log("Video system initialized!");
}

vexa::refc_obj<System> System::instance() {
  if (!lib().mutex) return {};
  vexa::rec_lock lock(lib().mutex);
  return lib().system;
}

void System::setEnabled(bool value) {
  bool switched_on = false;
  {
    vexa::rec_lock lock(lib().mutex);
    if (enabled == value) return;
    enabled = value;
    switched_on = value;
  }
  if (switched_on) selectDevice();
}

void System::selectDevice() {
  vexa::rec_lock lock(lib().mutex);
  vexa::refc_obj<CaptureDeviceDriver> driver = CaptureDeviceDriver::instance();
  vexa::refc_obj<CaptureDevice> found;
  if (driver) {
    for (const std::string& id : lib().preferred) {
      found = driver->deviceById(id);
      if (found) break;
    }
    if (found && found.raw() == lib().active.raw()) return;
    if (!found) found = driver->deviceById("");
  }
  setActiveDevice(found);
}

void System::setActiveDevice(const vexa::refc_obj<CaptureDevice>& device) {
  library_state& l = lib();
  if (!l.mutex) throw vexa::exception("/not_initialized");
  {
    vexa::rec_lock lock(l.mutex);
    if (!l.system || !l.interface) throw vexa::exception("/not_initialized");
    if (device.raw() != l.active.raw()) {
      if (l.active) {
        l.active->frameSignal.disconnect(l.interface.raw());
        l.active->stateSignal.disconnect(l.interface.raw());
      }
      l.active = device;
      if (device) {
        device->frameSignal.connect(l.interface.raw(), &VideoSystemInterface::onFrame);
        device->stateSignal.connect(l.interface.raw(), &VideoSystemInterface::onDeviceState);
      }
    }
  }
  updateState();
}

void System::updateState() {
  SystemState next;
  vexa::refc_obj<System> system;
  vexa::refc_obj<CaptureDevice> to_close;
  {
    vexa::rec_lock lock(lib().mutex);
    system = lib().system;
    if (!system) return;
    next = system->state;
    if (!system->enabled) {
      next = Disabled;
    } else if (!lib().active) {
      next = NoDevice;
    } else {
      try {
        switch (lib().active->getState()) {
          case CaptureDevice::Closed:
          case CaptureDevice::Opening:
          case CaptureDevice::Opened:
          case CaptureDevice::Closing:
            next = Idle;
            break;
          case CaptureDevice::Capturing:
            next = Capturing;
            to_close = lib().active;
            break;
        }
      } catch (...) {
        next = Error;
      }
    }
  }
  // The state is told first and the close asked for after the library
  // mutex is released: without an executor the close runs here, takes the
  // device mutex (which a device's state event holds while it takes the
  // library mutex) and reports its own states after this one.
  system->setState(next);
  if (to_close) {
    try {
      to_close->closeLater();
    } catch (...) {
      system->setState(Error);
    }
  }
}

void System::setState(SystemState value) {
  {
    vexa::rec_lock lock(lib().mutex);
    if (state == value) return;
    state = value;
  }
  stateChanged.emit(value);
}

void listDevices(System*, std::vector<vexa::refc_obj<CaptureDevice>>& list) {
  vexa::refc_obj<CaptureDeviceDriver> driver = CaptureDeviceDriver::instance();
  if (driver) driver->getDevices(list);
}

}  // namespace Pelnor
