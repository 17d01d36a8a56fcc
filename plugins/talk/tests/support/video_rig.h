#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "camera/camera_host.h"
#include "common/plugin-host/plugin_abi.h"
#include "handler_notes.h"
#include "host_frames.h"
#include "pelnor/capture_device.h"
#include "pelnor/system.h"
#include "talk/executors.h"
#include "talk/plugin_info.h"
#include "talk/video_handler.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "two_sides.h"

// What the video tests run on: the process's video library over virtual
// cameras that deliver a frame only when the test ticks, the GUI's frames
// as headless frames, and one session program with a video handler whose
// messages to the peer are noted.
//
//   video_rig::cameras::get().plug("cam-a", "Desk camera");
//   video_rig::side desk;                        // handler over a peer of version 10
//   desk.handler().start("");  desk.settle();
//   video_rig::cameras::get().tick();            // one frame from the open camera
//   desk.sent_names();                           // "my_formats", "video", ...
//   desk.calls().calls();                        // "message {...}", "new_video_dev {...}"
//   desk.frames().named("vf_local_3");           // the frame the player drew into

namespace video_rig {

// Waits, generously bounded, until done answers true; false when it never
// did.
inline bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The function name of every message a transport sent, oldest first.
inline std::vector<std::string> names_sent(two_sides::loopback& transport) {
  std::vector<std::string> names;
  for (const std::string& bytes : transport.sent()) {
    netbuf message = netbuf::from_string(bytes);
    std::string name;
    try {
      vexa_packet<std::string>::pop(message, name);
    } catch (...) {
      name = "<broken>";
    }
    names.push_back(name);
  }
  return names;
}

// What psnr answers for two equal pictures.
inline constexpr double k_identical_db = 99.0;

// PSNR in dB over every `stride`-th run of `width` bytes of two equally
// long byte runs; 0 when they differ in length or are empty.
inline double psnr_over(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t width, size_t stride) {
  if (a.size() != b.size() || a.empty()) return 0;
  double squares = 0;
  size_t count = 0;
  for (size_t at = 0; at + width <= a.size(); at += stride) {
    for (size_t c = 0; c < width; ++c) {
      const double d = double(a[at + c]) - double(b[at + c]);
      squares += d * d;
      ++count;
    }
  }
  return squares == 0 ? k_identical_db : 10.0 * std::log10(255.0 * 255.0 * double(count) / squares);
}

// PSNR over the blue, green and red bytes of two BGRA pictures.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return psnr_over(a, b, 3, 4); }

// PSNR over every byte (a plane of samples).
inline double byte_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return psnr_over(a, b, 1, 1);
}

// Runs everything posted so far to the video library's and the video
// handlers' executors, and what that posted in turn. The library's own
// executor is the talk executor of library work until the video plug-in's
// starter (with the deadlock fix) installs its own thread.
inline void settle_video_executors() {
  for (int round = 0; round < 4; ++round) {
    for (const vexa::executor& ex : {Pelnor::System::getExecutor(), talk::get_executor(talk::video_library_work),
                                     talk::get_executor(talk::video_handler_work)}) {
      if (!ex.empty()) vexa::start_call(ex, [] { return 0; }).wait(60000, true);
    }
  }
}

// The video library of the test program, started once over virtual
// cameras in a folder of its own, its work on the talk executor of video
// library work, as the video plug-in starts it.
class cameras {
public:
  static cameras& get() {
    static cameras* made = new cameras;
    return *made;
  }

  // Plugs a camera with the moving bars in and waits until the library
  // lists it.
  void plug(const std::string& id, const std::string& name) {
    vexa_testing::place_file(folder_.file(id + ".camera"), "id=" + id + "\nname=" + name + "\n");
    wait_until([&] { return static_cast<bool>(device(id)); });
  }
  // Unplugs it and waits until the library no longer lists it.
  void unplug(const std::string& id) {
    std::filesystem::remove(folder_.file(id + ".camera"));
    wait_until([&] { return !device(id); });
  }
  // One frame from the open camera; false when none captures.
  bool tick() { return host_->tick(); }
  // The library's camera of that id, none when it is not listed.
  talk::camera_ref device(const std::string& id) {
    const vexa::refc_obj<Pelnor::CaptureDeviceDriver> driver = Pelnor::CaptureDeviceDriver::instance();
    return driver ? driver->deviceById(id) : talk::camera_ref();
  }
  vexa::refc_obj<Pelnor::System> system() const { return Pelnor::System::instance(); }

private:
  cameras()
      : enumerator_("2020-08-05 LIB-1123 use device enumerator and register to device change events", true),
        host_(std::make_shared<quor::camera::virtual_host>(folder_.path(), true)) {
    // The talk settings with their shipped defaults, as the bundle's
    // descriptor gives them.
    two_sides::add_schema("talk", &talk::plugin_info);
    Pelnor::AVFoundation::useCameraHost(host_);
    const vexa::executor library = talk::get_executor(talk::video_library_work);
    Pelnor::System::setExecutor(library.function, library.context);
    Pelnor::System::initialize("");
  }

  vexa_testing::temp_folder folder_;
  vexa_testing::flag_switch enumerator_;
  std::shared_ptr<quor::camera::virtual_host> host_;
};

// Notes what the session program's "rec.data" callback is handed.
class recording_notes final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    const netbuf packet(data, true);
    const std::lock_guard<std::mutex> hold(mutex_);
    packets_.push_back(packet);
    return 0;
  }
  std::vector<netbuf> packets() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return packets_;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    packets_.clear();
  }

private:
  ~recording_notes() = default;
  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  std::vector<netbuf> packets_;
};

// One session program with a video handler on a noting transport; the
// talk node's "message", "new_video_dev", "video_event" and "handler" are
// noted, and so is "rec.data". The library runs (cameras::get()) before
// the handler is made.
class side {
public:
  explicit side(int32_t peer_version = 10, bool client = false)
      : program_side_(client),
        transport_(new two_sides::loopback),
        notes_(program_side_.node("talk"), {"message", "new_video_dev", "video_event", "handler"}),
        recording_(new recording_notes) {
    cameras::get();
    const std::string name = "rec.data";
    program_side_.program().callback_manage(xapi_in<std::string>::local(), &name, recording_.raw(), true);
    handler_ = vexa::refc_obj<talk::video_handler>(
        new talk::video_handler(program_side_.program(), transport_.raw(), peer_version));
  }
  ~side() {
    // The capture stops and nothing of this handler runs after the test.
    handler_->cancel_capture();
    settle();
    handler_ = {};
    settle();
    const std::string name = "rec.data";
    program_side_.program().callback_manage(xapi_in<std::string>::local(), &name, recording_.raw(), false);
  }
  side(const side&) = delete;
  side& operator=(const side&) = delete;

  talk::video_handler& handler() { return *handler_.raw(); }
  two_sides::side& program_side() { return program_side_; }
  plugin_abi::session_program_ifc& program() { return program_side_.program(); }
  plugin_abi::state_ref talk_node() const { return program_side_.node("talk"); }
  std::string talk_text(const std::string& key) const {
    quorjson::element value;
    return talk_node().try_get(key, value) && value.c_string() ? *value.c_string() : std::string();
  }

  // What went to the peer, oldest first.
  two_sides::loopback& transport() { return *transport_.raw(); }
  std::vector<netbuf> sent_messages() {
    std::vector<netbuf> messages;
    for (const std::string& bytes : transport_->sent()) messages.push_back(netbuf::from_string(bytes));
    return messages;
  }
  // The function name of every message sent, oldest first.
  std::vector<std::string> sent_names() { return names_sent(transport()); }

  // The talk node's handler calls as "NAME JSON".
  talk_fakes::handler_notes& calls() { return *notes_.operator->(); }
  // What "rec.data" was handed, oldest first.
  recording_notes& recorded() { return *recording_.raw(); }
  // The GUI's frames while this side lives.
  host_frames::registry& frames() { return frames_; }

  void settle() { settle_video_executors(); }

private:
  host_frames::registry frames_;
  two_sides::side program_side_;
  const vexa_abi::refc_obj<two_sides::loopback> transport_;
  talk_fakes::noted_handlers notes_;
  const vexa_abi::refc_obj<recording_notes> recording_;
  vexa::refc_obj<talk::video_handler> handler_;
};

}  // namespace video_rig
