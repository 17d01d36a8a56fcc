#include "pelnor/system.h"

#include <atomic>
#include <list>
#include <mutex>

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
  // Both made by the first initialize, the selection's last: a caller on
  // another thread may look for them meanwhile.
  std::atomic<vexa::rec_mutex*> mutex{nullptr};
  // Serialises the choice of the active device and its connections, which
  // are made outside the library mutex: a device's signal calls into the
  // library with its own mutex held, so the library mutex is never held
  // while a signal's mutex or a device's is taken.
  std::atomic<vexa::rec_mutex*> selection{nullptr};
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

namespace {

// Tells the system's listeners of an arrival or a removal outside the
// library mutex, then lets an enabled system choose its device again.
void tell_device_change(vexa::signal1<vexa::refc_obj<CaptureDevice>> System::*change,
                        const vexa::refc_obj<CaptureDevice>& device) {
  vexa::refc_obj<System> system;
  bool enabled = false;
  {
    vexa::rec_lock lock(lib().mutex);
    system = lib().system;
    if (!system) return;
    enabled = system->enabled;
  }
  ((*system).*change).emit(device);
  if (enabled) System::selectDevice();
}

}  // namespace

void VideoSystemInterface::onDeviceAdded(const vexa::refc_obj<CaptureDevice>& device) {
  tell_device_change(&System::deviceAdded, device);
}

void VideoSystemInterface::onDeviceRemoved(const vexa::refc_obj<CaptureDevice>& device) {
  tell_device_change(&System::deviceRemoved, device);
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
  library::set_executor(vexa::executor{function, context});
}

vexa::executor System::getExecutor() { return library::executor(); }

void System::initialize(const std::string&) {
  g_log.log("Initializing video system...");
  library_state& l = lib();
  static std::once_flag made;
  std::call_once(made, [&l] {
    l.mutex = new vexa::rec_mutex;
    l.selection = new vexa::rec_mutex;
  });
  {
    vexa::rec_lock lock(l.mutex);
    if (l.system) return;
  }
  // The camera layer's first list and its enumerator run outside the
  // library mutex: an enumerator update reaches the library's slots with
  // its own mutex held. The first initialize is made by one thread alone.
  AVFoundation::startCameraLayer();
  CaptureDeviceDriverImpl::create();
  vexa::refc_obj<VideoSystemInterface> interface;
  {
    vexa::rec_lock lock(l.mutex);
    if (l.system) return;
    l.system = vexa::refc_obj<System>(new System);
    l.interface = vexa::refc_obj<VideoSystemInterface>(new VideoSystemInterface);
    interface = l.interface;
  }
  vexa::refc_obj<CaptureDeviceDriver> driver = CaptureDeviceDriver::instance();
  if (driver) {
    driver->deviceAdded.connect(interface.raw(), &VideoSystemInterface::onDeviceAdded, library::executor());
    driver->deviceRemoved.connect(interface.raw(), &VideoSystemInterface::onDeviceRemoved, library::executor());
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
  if (!lib().selection) throw vexa::exception("/not_initialized");
  vexa::rec_lock selecting(lib().selection);
  vexa::refc_obj<CaptureDeviceDriver> driver = CaptureDeviceDriver::instance();
  vexa::refc_obj<CaptureDevice> found, active;
  {
    vexa::rec_lock lock(lib().mutex);
    active = lib().active;
  }
  if (driver) {
    for (const std::string& id : lib().preferred) {
      found = driver->deviceById(id);
      if (found) break;
    }
    if (found && found.raw() == active.raw()) return;
    if (!found) found = driver->deviceById("");
  }
  setActiveDevice(found);
}

void System::setActiveDevice(const vexa::refc_obj<CaptureDevice>& device) {
  library_state& l = lib();
  if (!l.mutex) throw vexa::exception("/not_initialized");
  vexa::rec_lock selecting(l.selection);
  vexa::refc_obj<CaptureDevice> previous;
  vexa::refc_obj<VideoSystemInterface> interface;
  bool changed = false;
  {
    vexa::rec_lock lock(l.mutex);
    if (!l.system || !l.interface) throw vexa::exception("/not_initialized");
    if (device.raw() != l.active.raw()) {
      previous = l.active;
      l.active = device;
      interface = l.interface;
      changed = true;
    }
  }
  if (changed) {
    if (previous) {
      previous->frameSignal.disconnect(interface.raw());
      previous->stateSignal.disconnect(interface.raw());
    }
    if (device) {
      device->frameSignal.connect(interface.raw(), &VideoSystemInterface::onFrame);
      device->stateSignal.connect(interface.raw(), &VideoSystemInterface::onDeviceState);
    }
  }
  updateState();
}

void System::updateState() {
  vexa::refc_obj<System> system;
  vexa::refc_obj<CaptureDevice> active;
  {
    vexa::rec_lock lock(lib().mutex);
    system = lib().system;
    if (!system) return;
    active = lib().active;
  }
  SystemState next = system->state;
  vexa::refc_obj<CaptureDevice> to_close;
  // The device is asked outside the library mutex: its state events take
  // the library mutex under the device's own.
  bool enabled;
  {
    vexa::rec_lock lock(lib().mutex);
    enabled = system->enabled;
  }
  if (!enabled) {
    next = Disabled;
  } else if (!active) {
    next = NoDevice;
  } else {
    try {
      switch (active->getState()) {
        case CaptureDevice::Closed:
        case CaptureDevice::Opening:
        case CaptureDevice::Opened:
        case CaptureDevice::Closing:
          next = Idle;
          break;
        case CaptureDevice::Capturing:
          next = Capturing;
          to_close = active;
          break;
      }
    } catch (...) {
      next = Error;
    }
  }
  // The state is told first and the close asked for after it: without an
  // executor the close runs here and reports its own states after this one.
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
