/*
 * Holds the process's cameras in a map by id, runs each one's state machine, and tells the
 * driver's listeners of arrivals and removals. The public Later calls and configure post work to
 * the library executor, where the virtual open, start, stop and close do it. The base versions
 * only move state_, while those in AVFoundation go through the camera session and emit each state
 * change. The map, the driver and each device have locks of their own; the map's and the driver's
 * are released before the arrival and removal signals are emitted.
 */
#include "pelnor/capture_device.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "capture/camera_session.h"
#include "capture/library.h"
#include "flags/item.h"

namespace Pelnor {

namespace {

const flag::item g_enumerator("2020-08-05 LIB-1123 use device enumerator and register to device change events", false);
const flag::item g_retain_fix("2020-08-05 LIB-1124 fix avfoundation capture device memory retain cycle", false);

const vexa::errlog g_log("Pelnor");

// The cameras of the process by id. Always under its mutex: updates come
// from the notification thread or the executor while users list.
struct device_map {
  vexa::rec_mutex mutex;
  std::map<std::string, vexa::refc_obj<AVFoundation::CaptureDevice>> devices;
};
device_map& devices() {
  static device_map* map = new device_map;  // outlives the devices' last users at exit
  return *map;
}

// The driver, read by camera threads; kept to the very end of the process
// (never destroyed), since those threads may still run while it exits.
std::mutex g_driver_mutex;
vexa::refc_obj<CaptureDeviceDriver>* g_driver = new vexa::refc_obj<CaptureDeviceDriver>;
// Hands out a reference of the caller's own, so the driver can be used after the lock is released.
vexa::refc_obj<CaptureDeviceDriver> driver_singleton() {
  std::lock_guard<std::mutex> lock(g_driver_mutex);
  return *g_driver;
}

std::string with_name(const char* text, const std::string& name) { return std::string(text) + name; }

}  // namespace

CaptureDevice::CaptureDevice(std::string device_id, std::string device_name)
    : id(std::move(device_id)), name(std::move(device_name)) {}

// The derived part is already gone here, so only the base state is closed. An exception leaving a
// destructor would end the process, hence the catch.
CaptureDevice::~CaptureDevice() {
  try {
    closeBase();
  } catch (...) {
  }
}

CaptureDevice::DeviceState CaptureDevice::getState() {
  vexa::rec_lock lock(mutex_);
  return state_;
}

void CaptureDevice::configure(const std::map<std::string, std::string>& options) {
  int width = 320, height = 240;
  const auto size = options.find("VideoSize");
  if (size != options.end()) {
    int w = 0, h = 0;
    char rest = 0;
    // The trailing %c catches leftovers: "640,480" converts two items and is taken, while "640"
    // gives one and "640,480x" three, and both keep 320 x 240.
    if (std::sscanf(size->second.c_str(), "%d,%d%c", &w, &h, &rest) == 2) {
      width = w;
      height = h;
    }
  }
  applyOptions(options);
  // The posted work holds this reference, so the device lives until it has run.
  vexa::refc_obj<CaptureDevice> self(this);
  library::post_or_run([self, width, height] {
    // The state is read when the work runs, not when it is posted, so a second configure does not
    // reopen a device that is open by then.
    if (self->getState() == Closed) self->open(width, height);
  });
}

void CaptureDevice::closeLater() {
  vexa::refc_obj<CaptureDevice> self(this);
  library::post_or_run([self] { self->close(); });
}

void CaptureDevice::startLater() {
  vexa::refc_obj<CaptureDevice> self(this);
  library::post_or_run([self] { self->start(); });
}

void CaptureDevice::stopLater() {
  vexa::refc_obj<CaptureDevice> self(this);
  library::post_or_run([self] { self->stop(); });
}

bool CaptureDevice::isCapturing() { return getState() == Capturing; }

void CaptureDevice::applyOptions(const std::map<std::string, std::string>&) {}

void CaptureDevice::open(int, int) {
  vexa::rec_lock lock(mutex_);
  if (state_ == Closed) state_ = Opened;
}

void CaptureDevice::close() { closeBase(); }

void CaptureDevice::closeBase() {
  vexa::rec_lock lock(mutex_);
  if (state_ == Closed) return;
  if (state_ == Capturing) state_ = Opened;
  state_ = Closed;
}

void CaptureDevice::start() {
  vexa::rec_lock lock(mutex_);
  if (state_ == Opened) state_ = Capturing;
}

void CaptureDevice::stop() {
  vexa::rec_lock lock(mutex_);
  if (state_ == Capturing) state_ = Opened;
}

namespace AVFoundation {

CaptureDevice::~CaptureDevice() {
  // The session holds a reference while the device is open, so a device
  // ends only once the session has let it go: what is left is its state.
  try {
    // The flag governs only this warning; the state is closed below either way.
    if (g_retain_fix.enabled() && state_ == Capturing) {
      g_log.log(with_name("warning: AVFoundation Device is still running : ", name));
    }
    if (state_ != Closed) setState(Closed);
  } catch (...) {
  }
}

// The state is stored before the signal, so a slot that calls getState sees the new value. Except
// in the destructor, callers hold mutex_, so a slot called directly runs under it.
void CaptureDevice::setState(DeviceState state) {
  state_ = state;
  stateSignal.emit(state);
}

void CaptureDevice::applyOptions(const std::map<std::string, std::string>&) {
  // Waits for an operation under way.
  vexa::rec_lock lock(mutex_);
}

// Goes from Closed through Opening to Opened, or back to Closed when the host cannot open the
// camera. The size is unused, as the session scales its frames to 320 x 240.
void CaptureDevice::open(int, int) {
  vexa::rec_lock lock(mutex_);
  if (state_ != Closed || !session()) return;
  g_log.log(with_name("Opening AVFoundation Device : ", name));
  setState(Opening);
  bool opened = false;
  try {
    opened = session()->openDevice(vexa::refc_obj<CaptureDevice>(this));
  } catch (...) {
    // Never left in Opening: the device can be opened again.
    setState(Closed);
    throw;
  }
  setState(opened ? Opened : Closed);
}

void CaptureDevice::close() {
  vexa::rec_lock lock(mutex_);
  // The session decides whether there is anything to close, not state_.
  if (!session() || !session()->isDeviceOpen(this)) return;
  g_log.log(with_name("Closing AVFoundation Device : ", name));
  // Stopping first makes listeners of a capturing device see Opened, Closing and Closed in turn.
  // stop takes mutex_ again, which a recursive mutex allows.
  stop();
  setState(Closing);
  session()->closeDevice(vexa::refc_obj<CaptureDevice>(this));
  setState(Closed);
}

void CaptureDevice::start() {
  vexa::rec_lock lock(mutex_);
  if (!session() || !session()->isDeviceOpen(this) || state_ == Capturing) return;
  session()->startCapture(vexa::refc_obj<CaptureDevice>(this));
  // Told after startCapture returns, so a throw leaves the state as it was; a first frame can
  // arrive before this signal.
  setState(Capturing);
}

void CaptureDevice::stop() {
  vexa::rec_lock lock(mutex_);
  if (!session() || !session()->isDeviceOpen(this) || state_ != Capturing) return;
  session()->stopCapture(vexa::refc_obj<CaptureDevice>(this));
  // The host has waited for its frame callback by now, so no frame of this capture follows the
  // signal.
  setState(Opened);
}

}  // namespace AVFoundation

void CaptureDeviceDriver::getDevices(std::vector<vexa::refc_obj<Pelnor::CaptureDevice>>& list) {
  vexa::rec_lock lock(devices().mutex);
  // Appends in id order and leaves what the list already holds.
  for (auto& [id, device] : devices().devices) list.emplace_back(device);
}

vexa::refc_obj<Pelnor::CaptureDevice> CaptureDeviceDriver::deviceById(const std::string& id) {
  vexa::rec_lock lock(devices().mutex);
  auto& map = devices().devices;
  // An empty id asks for whichever camera comes first in id order, and is answered only with the
  // enumerator flag on.
  if (id.empty()) {
    if (!g_enumerator.enabled() || map.empty()) return {};
    return vexa::refc_obj<Pelnor::CaptureDevice>(map.begin()->second);
  }
  const auto found = map.find(id);
  if (found == map.end()) return {};
  return vexa::refc_obj<Pelnor::CaptureDevice>(found->second);
}

vexa::refc_obj<CaptureDeviceDriver> CaptureDeviceDriver::instance() { return driver_singleton(); }

void CaptureDeviceDriverImpl::create() {
  std::lock_guard<std::mutex> lock(g_driver_mutex);
  // A second call keeps the existing driver and with it the connections made to its signals.
  if (!*g_driver) *g_driver = vexa::refc_obj<CaptureDeviceDriver>(new CaptureDeviceDriverImpl);
}

void CaptureDeviceDriverImpl::fillDevices(const std::vector<AVFoundation::DeviceEntry>& entries) {
  vexa::rec_lock lock(devices().mutex);
  for (const AVFoundation::DeviceEntry& entry : entries) {
    // Replaces a device already stored under the id and emits nothing, so this suits the first
    // fill; later changes go through updateDevices.
    devices().devices[entry.id] =
        vexa::refc_obj<AVFoundation::CaptureDevice>(new AVFoundation::CaptureDevice(entry.id, entry.name));
  }
}

// Brings the map in line with entries. With a and b in the map and b and c listed, stale starts as
// a and b, b is struck off, c is made and added, and a is left to be removed.
void CaptureDeviceDriverImpl::updateDevices(const std::vector<AVFoundation::DeviceEntry>& entries) {
  std::vector<vexa::refc_obj<Pelnor::CaptureDevice>> added, removed;
  {
    vexa::rec_lock lock(devices().mutex);
    auto& map = devices().devices;
    std::set<std::string> stale;
    for (auto& [id, device] : map) stale.insert(id);
    for (const AVFoundation::DeviceEntry& entry : entries) {
      // The existing object stays too, so its state and connections survive the update. An id
      // listed twice also ends here the second time.
      if (map.count(entry.id)) {
        stale.erase(entry.id);  // a known camera keeps its name
        continue;
      }
      vexa::refc_obj<AVFoundation::CaptureDevice> device(new AVFoundation::CaptureDevice(entry.id, entry.name));
      map.emplace(entry.id, device);
      added.emplace_back(device);
    }
    for (const std::string& id : stale) {
      // Takes a reference before the erase, so the device is still there for the removal signal.
      removed.emplace_back(map[id]);
      map.erase(id);
    }
  }
  vexa::refc_obj<CaptureDeviceDriver> driver = driver_singleton();
  // On the first update during System::initialize the driver does not exist yet, so the map is
  // filled without any signal.
  if (!driver) return;
  // Both kinds of change are already in the map, so a slot that looks up devices finds the new
  // list even during the first signal.
  for (const auto& device : added) driver->deviceAdded.emit(device);
  for (const auto& device : removed) driver->deviceRemoved.emit(device);
}

}  // namespace Pelnor
