/*
 * Keeps one camera host with at most one open camera, and turns the host's pictures into frames on
 * the open device's frame signal. startCameraLayer makes the session once and fills the device
 * list; a device then goes through openDevice, startCapture, stopCapture and closeDevice. Two
 * locks are involved: host_mutex_ covers a whole host operation and is taken first where both are
 * needed, while mutex_ covers current_ and running_. mutex_ must be free while the host is
 * stopped, because the host waits there for onFrame, which takes it.
 */
#include "capture/camera_session.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/threads/time.h"
#include "capture/library.h"
#include "flags/item.h"
#include "pelnor/pixels.h"

namespace Pelnor::AVFoundation {

namespace {

const flag::item g_localized_names("2020-02-06 LIB-1078 use localized description for naming video capture device",
                                   false);
const flag::item g_enumerator("2020-08-05 LIB-1123 use device enumerator and register to device change events", false);

const vexa::errlog g_enumerator_log("avfoundation enumerator");
const vexa::errlog g_frame_log("-[VideoCaptureSession captureOutput:didOutputSampleBuffer:fromConnection:]");

std::shared_ptr<quor::camera::camera_host>& chosen_host() {
  static std::shared_ptr<quor::camera::camera_host> host;
  return host;
}

VideoCaptureSession*& the_session() {
  static VideoCaptureSession* session = nullptr;
  return session;
}

// The platform's assertion failure: method, file, line and text.
[[noreturn]] void assertion(const char* method, int line, const char* text) {
  vexa::exception e = vexa::exception::fileline(__FILE__, line, method);
  e.stream() << ": " << text;
  throw e;
}

// Linux drivers give no position: with the localized-name flag off every
// real camera is "Unspecified".
std::string name_of(const quor::camera::camera_info& info) {
  if (g_localized_names.enabled()) return info.name;
  switch (info.position) {
    case quor::camera::position::front:
      return "Front";
    case quor::camera::position::back:
      return "Back";
    default:
      return "Unspecified";
  }
}

// Follows arrivals and removals: every change of the host's list becomes
// an update on the library executor (at once without one).
class enumerator : public vexa::refc_obj_class {
public:
  explicit enumerator(VideoCaptureSession* session) : session_(session) {}
  // The lock spans both reading the list and applying it, so of two updates running at once the
  // later one cannot be overwritten by an older list.
  void update() {
    vexa::rec_lock lock(mutex_);
    g_enumerator_log.log("update");
    CaptureDeviceDriverImpl::updateDevices(session_->listDevices());
  }

private:
  vexa::rec_mutex mutex_;
  VideoCaptureSession* session_;
};

}  // namespace

// Read once, by the first startCameraLayer, so a host set after that has no effect.
void useCameraHost(std::shared_ptr<quor::camera::camera_host> host) { chosen_host() = std::move(host); }

VideoCaptureSession::VideoCaptureSession(std::shared_ptr<quor::camera::camera_host> host) : host_(std::move(host)) {}

std::vector<DeviceEntry> VideoCaptureSession::listDevices() {
  std::vector<DeviceEntry> entries;
  if (!host_) return entries;
  for (const quor::camera::camera_info& info : host_->cameras()) entries.push_back({info.id, name_of(info)});
  return entries;
}

bool VideoCaptureSession::openDevice(const vexa::refc_obj<CaptureDevice>& device) {
  std::lock_guard<std::mutex> host_lock(host_mutex_);
  // Without a host nothing counts as listed, so the assertion below throws before host_ is used.
  bool listed = false;
  if (host_) {
    for (const quor::camera::camera_info& info : host_->cameras()) listed = listed || info.id == device->id;
  }
  if (!listed) assertion("-[VideoCaptureSession openDevice:]", __LINE__, "Capture device not found.");
  {
    vexa::rec_lock lock(mutex_);
    if (current_) assertion("-[VideoCaptureSession openDevice:]", __LINE__,
                            "Trying to open capture device, but another is already open.");
  }
  try {
    host_->open(device->id);
  } catch (const quor::camera::camera_error&) {
    vexa::rec_lock lock(mutex_);
    current_.reset();
    return false;
  }
  vexa::rec_lock lock(mutex_);
  // Set only once the host has opened the camera, so a failed open leaves no current device.
  current_ = device;
  return true;
}

bool VideoCaptureSession::isDeviceOpen(const CaptureDevice* device) {
  vexa::rec_lock lock(mutex_);
  return current_.raw() == device;
}

void VideoCaptureSession::closeDevice(const vexa::refc_obj<CaptureDevice>& device) {
  std::lock_guard<std::mutex> host_lock(host_mutex_);
  {
    vexa::rec_lock lock(mutex_);
    // Another device than the open one is ignored here, where startCapture and stopCapture throw.
    if (current_.raw() != device.raw()) return;
    current_.reset();
    // Cleared before the host stops, so a picture still on its way is dropped by onFrame. The
    // block ends here to release mutex_ before stop waits for the callback; holding it would
    // deadlock.
    running_ = false;
  }
  host_->stop();
  host_->close();
}

void VideoCaptureSession::startCapture(const vexa::refc_obj<CaptureDevice>& device) {
  std::lock_guard<std::mutex> host_lock(host_mutex_);
  {
    vexa::rec_lock lock(mutex_);
    if (current_.raw() != device.raw()) {
      assertion("-[VideoCaptureSession startCaptureOnDevice:]", __LINE__, "Starting capture with wrong device");
    }
    // Set before the host starts, or onFrame could drop the first pictures.
    running_ = true;
  }
  // The callback keeps a bare this, which relies on the session living as long as the process.
  host_->start([this](const quor::camera::frame& f) { onFrame(f); });
}

void VideoCaptureSession::stopCapture(const vexa::refc_obj<CaptureDevice>& device) {
  std::lock_guard<std::mutex> host_lock(host_mutex_);
  {
    vexa::rec_lock lock(mutex_);
    if (current_.raw() != device.raw()) {
      assertion("-[VideoCaptureSession stopCaptureOnDevice:]", __LINE__, "Stopping capture with wrong device");
    }
    // current_ stays, so the device is still open and startCapture can follow without another
    // openDevice.
    running_ = false;
  }
  host_->stop();
}

void VideoCaptureSession::onFrame(const quor::camera::frame& f) {
  {
    vexa::rec_lock lock(mutex_);
    // An early exit that spares the copy and conversion; the lock is then released so that this
    // work does not hold up a stop or close.
    if (!current_ || !running_) return;
  }
  if (f.length == 0 || f.width <= 0 || f.height <= 0) {
    g_frame_log.log("invalid image length");
    return;
  }
  // The picture is copied once; other sizes or codes go through the
  // conversions, so every frame is 320 x 240 "BGR4".
  VideoFrameRef frame = makeFrame(makeFormat(f.width, f.height, f.fourcc), f.data, f.length);
  // A 640 x 480 "I420" picture becomes "BGR4" at its own size first and is then scaled to 320 x
  // 240. A null result from either step drops the picture.
  if (f.fourcc != fourcc("BGR4")) frame = convertFrame(frame, fourcc("BGR4"));
  if (frame) frame = scaleFrame(frame, 320, 240);
  if (!frame) return;
  // Stamped after the conversions, so it tells when the frame was ready, not when the picture was
  // taken.
  frame->timestamp = static_cast<uint64_t>(vexa::relative_time());
  // Held through the emission: once closeDevice or stopCapture has changed the state under this
  // lock, no further frame goes out for that device.
  vexa::rec_lock lock(mutex_);
  // The device may have been closed while the picture was made.
  if (current_ && running_) current_->frameSignal.emit(frame);
}

VideoCaptureSession* session() { return the_session(); }

void startCameraLayer() {
  static bool started = false;
  // The flag has no lock, so the first call must come from one thread alone.
  if (started) return;
  started = true;
  std::shared_ptr<quor::camera::camera_host> host = chosen_host();
  if (!host) host = quor::camera::make_system_host();
  the_session() = new VideoCaptureSession(host);  // lives as long as the process
  if (!g_enumerator.enabled()) {
    // With the flag off the list is taken once and does not follow later arrivals or removals.
    CaptureDeviceDriverImpl::fillDevices(the_session()->listDevices());
    return;
  }
  // Like the session, the enumerator stays to the end of the process: the
  // host's notification thread may call it while the process exits.
  enumerator* watcher = new enumerator(the_session());
  // This reference is never given back, so the count cannot reach zero when the references held by
  // posted updates go.
  watcher->refc_add();
  if (host) {
    host->set_change_listener([watcher] {
      vexa::refc_obj<enumerator> held(watcher);
      library::post_or_run([held] { held->update(); });
    });
  }
  // Runs after the listener is set, so a camera arriving in between is not missed; it also makes
  // the first device list.
  watcher->update();
}

}  // namespace Pelnor::AVFoundation
