#include <algorithm>
#include <string>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "talk/video_handler.h"
#include "talk/video_messages.h"
#include "talk/video_settings.h"

namespace talk {

namespace {

const vexa::errlog& devices_log() {
  static const vexa::errlog log("talk plugin - video");
  return log;
}

// A line naming a camera by name and id in its first two slots.
vexa::fmt about(const char* line, const camera_ref& camera) {
  vexa::fmt text(line);
  text.add(camera->name).add(camera->id);
  return text;
}

// The list holds the very object: the library hands out one per camera.
auto find_listed(std::deque<camera_ref>& devices, const camera_ref& camera) {
  return std::find_if(devices.begin(), devices.end(),
                      [&](const camera_ref& listed) { return listed.raw() == camera.raw(); });
}

void forget(std::deque<camera_ref>& devices, const camera_ref& camera) {
  const auto listed = find_listed(devices, camera);
  if (listed != devices.end()) devices.erase(listed);
}

bool same_camera_id(const camera_ref& current, const camera_ref& removed) {
  return current && current->id == removed->id;
}

camera_ref first_or_none(const std::deque<camera_ref>& devices) {
  return devices.empty() ? camera_ref() : devices.front();
}

}  // namespace

void video_handler::device_added(const camera_ref& camera) {
  if (!camera) return;
  if (find_listed(devices_, camera) != devices_.end()) {
    devices_log().log(about("device [%1% - %2%] already added", camera).str());
    return;
  }
  devices_.push_back(camera);
  video_settings::instance()->manage_video_devices(camera, true);
  if (capturing_) {
    // The GUI may offer to switch to the new camera; its answer comes as a
    // new preference, not through this call.
    quorjson::element device;
    device["dev_id"].make_string() = camera->id;
    device["dev_name"].make_string() = camera->name;
    talk_node_.call("new_video_dev", device, true);
  }
}

void video_handler::device_removed_guarded(const camera_ref& camera) {
  if (!camera) return;
  if (find_listed(devices_, camera) == devices_.end()) {
    devices_log().log(about("capture device [%1% - %2%] does not exist", camera).str());
    return;
  }
  devices_log().log(about("capture device will be removed [%1% - %2%]", camera).str());
  if (capturing_ && same_camera_id(capture_device_, camera)) {
    devices_log().log("capture is still active on this device");
    stop_capture();
    capture_device_.reset();
    forget(devices_, camera);
    capture_device_ = first_or_none(devices_);
    // The peer asks for the stream again, and the next camera starts with
    // its "encoder_start".
    send(write_message(player_start_message{}));
  } else {
    if (same_camera_id(capture_device_, camera)) capture_device_.reset();
    forget(devices_, camera);
    // A capture on another camera keeps its camera: stop_capture has to
    // stop the camera it opened.
    if (!capturing_) capture_device_ = first_or_none(devices_);
  }
  if (capture_device_) devices_log().log(about("using new device [%1% - %2%]", capture_device_).str());
  video_settings::instance()->manage_video_devices(camera, false);
}

void video_handler::device_removed_legacy(const camera_ref& camera) {
  if (!camera) return;
  if (find_listed(devices_, camera) == devices_.end()) {
    devices_log().log(about("capture device [%1% - %2%] does not exist", camera).str());
    return;
  }
  if (capturing_ && same_camera_id(capture_device_, camera)) {
    stop_capture();
    forget(devices_, camera);
    capture_device_ = first_or_none(devices_);
    send(write_message(player_start_message{}));
  } else {
    forget(devices_, camera);
    if (same_camera_id(capture_device_, camera)) capture_device_ = first_or_none(devices_);
  }
  video_settings::instance()->manage_video_devices(camera, false);
  vexa::fmt line = about("capture device [%1% - %2%] was removed ... using new device [%3% - %4%]", camera);
  line.add(capture_device_ ? capture_device_->name : "null").add(capture_device_ ? capture_device_->id : "null");
  devices_log().log(line.str());
}

bool video_handler::choose_camera() {
  capture_device_ = video_settings::instance()->get_preferred_video_capture_device(program_.raw());
  if (capture_device_) return true;
  if (!devices_.empty()) {
    capture_device_ = devices_.front();
    devices_log().log(
        vexa::fmt("cannot get preferred video capture device. will use %1%").add(capture_device_->name).str());
    return true;
  }
  // An automatic start goes on without a camera; the capture start then
  // says there is none.
  if (auto_start_) return true;
  devices_log().log("cannot get preferred video capture device");
  // Once per attempted capture; a cancelled capture (-1) stays quiet.
  int32_t attempt = capture_attempt_.load();
  if (attempt > 0 && capture_attempt_.compare_exchange_strong(attempt, 0)) {
    stop_capture();
    show_message("[]Camera device is not present");
  }
  send(write_message(player_stop_message{}));
  return false;
}

}  // namespace talk
