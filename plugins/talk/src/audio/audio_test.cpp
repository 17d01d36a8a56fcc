/*
 * Lets the settings page try out microphone, speaker and volume. A state callback turns its
 * argument into text pairs, and handle_test picks the action and posts most device work to the
 * audio system's worker. A test recording gathers the encoded frames that the shared capture
 * delivers, then splits them and feeds them to playback. Recorded bytes are cleared, filled and
 * read on that worker, which keeps these steps in order without a lock.
 */
#include "talk/audio_test.h"

#include <algorithm>
#include <mutex>
#include <vector>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/task.h"
#include "common/plugin-host/plugin_abi.h"
#include "flags/item.h"
#include "talk/value_members.h"

namespace talk {

namespace {

// While enabled, it accepts update_playback_device, makes every start_capture reopen the capture,
// and logs a stop that has no matching start.
flag::item g_device_selection("2022-03-28 QUORLUMVAR-5990 fix selecting the audio device from the settings", false);

// The speex encoder's frames, each behind its 4-byte little-endian length,
// one by one: a recording is far longer than one packet may decode to.
std::vector<netbuf> split_frames(const std::string& bytes) {
  std::vector<netbuf> frames;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // The top byte is widened before the shift. As an int, a value of 128 or more would reach the
    // sign bit and turn into a huge size_t.
    const size_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (size_t{p[3]} << 24);
    if (length == 0 || at + 4 + length > bytes.size()) break;
    frames.push_back(netbuf::from_buffer(bytes.data() + at, static_cast<int>(4 + length)));
    at += 4 + length;
  }
  return frames;
}

}  // namespace

// The callback is made in a second step because it takes a counted reference to the test, which
// must already be owned by then. The two then hold each other, in keeping with an object that
// lives to the end of the process.
vexa::refc_obj<talk_plugin_audio_test> talk_plugin_audio_test::instance() {
  static std::mutex lock;
  static auto* held = new vexa::refc_obj<talk_plugin_audio_test>;
  const std::lock_guard<std::mutex> hold(lock);
  if (*held) return *held;
  audio_log().log("creating audio test");
  *held = vexa::refc_obj<talk_plugin_audio_test>(new talk_plugin_audio_test);
  (*held)->callback_ = vexa::refc_obj<options_state_callback>(new options_state_callback(**held));
  audio_log().log("audio test created");
  return *held;
}

talk_plugin_audio_test::options_state_callback::options_state_callback(talk_plugin_audio_test& test)
    : plugin::state_callback_proxy(test.system->queue()), test_(&test) {
  m_node.reset(plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()).child("talk"));
  state_callback_add("audio_handler");
  state_callback_add("sounds");
}

// The reply is the number 0 on every path, including a wrong name or a missing action; failures
// show in the log alone.
quorjson::element talk_plugin_audio_test::options_state_callback::handle_callback(const std::string& name,
                                                                                  const quorjson::element& argument) {
  static const vexa::errlog log("handle_callback");
  quorjson::element result;
  result.make_number() = 0;
  if (name == "sounds") return result;
  if (name != "audio_handler") {
    log.log("wrong callback name");
    return result;
  }
  const std::map<std::string, std::string> args = text_members(argument);
  if (!args.count("action")) {
    log.log(vexa::fmt("unspecified action for %1%").add(name).str());
    return result;
  }
  test_->handle_test(args);
  return result;
}

// True means that a known action came with a value; the work itself may still be waiting on the
// worker. An action without a value gives false, also for update_playback_device, which needs
// none.
bool talk_plugin_audio_test::handle_test(const std::map<std::string, std::string>& args) {
  static const vexa::errlog log("handle_test");
  const std::string action = member(args, "action");
  if (!args.count("value")) {
    if (g_device_selection.enabled() && action == "update_playback_device") {
      const vexa::refc_obj<audio_system> system = this->system;
      // Two hops: first wait until the mixer exists, since select_playback_device uses it, then
      // move to the worker.
      system->initialised().then(system->queue(), vexa::runnable_of([system] {
        vexa::start_call(system->worker(), [system] { return system->select_playback_device(); });
      }));
      return false;
    }
    log.log(vexa::fmt("need to provide value parameter for %1%").add(action).str());
    return false;
  }
  const std::string value = member(args, "value");
  const bool on = value == "1";
  const vexa::refc_obj<audio_system> system = this->system;
  if (action == "test_recording") {
    const vexa::refc_obj<talk_plugin_audio_test> self(this);
    if (on) {
      // Cleared on the worker, where frames are appended, so frames left from an earlier test
      // cannot land behind the clearing.
      vexa::start_call(system->worker(), [self] {
        self->recorded_ = netbuf();
        self->recording_ = true;
        return 0;
      });
    } else {
      // Takes effect at once: frames still waiting on the worker find the flag off and are dropped
      // before the playback task reads the recording.
      recording_ = false;
      play_recording();
    }
  } else if (action == "test_capture_device") {
    if (on) {
      // A missing "voip" counts as voice; when given, only "1" does.
      start_capture(!args.count("voip") || member(args, "voip") == "1");
    } else {
      stop_capture();
    }
  } else if (action == "test_playback_device") {
    // There is nothing to do for "off", as the test tone ends by itself.
    if (on) system->start_ringtone(this, true, true);
  } else if (action == "value_changed_by_handle") {
    // Text that is no number, or is too large for an int, leaves 0. So "abc" gives 0, "150" gives
    // 100 and "-5" gives 0.
    int32_t percent = 0;
    try {
      percent = std::stoi(value);
    } catch (...) {
    }
    // The settings page's slider: a volume is a percentage.
    percent = std::clamp(percent, 0, 100);
    vexa::start_call(system->worker(), [system, percent] {
      system->capture_device()->set_volume(percent);
      return 0;
    });
  } else if (action == "auto_gain_changed") {
    vexa::start_call(system->worker(), [system, on] {
      system->mixer()->set_auto_gain(on);
      return 0;
    });
  } else {
    return false;
  }
  return true;
}

// Counts its users, so that the capture ends with the last stop. Without the flag only the first
// start opens it; with the flag each start does, which picks up a newly chosen device.
void talk_plugin_audio_test::start_capture(bool voip) {
  ++capture_users_;
  if (!g_device_selection.enabled() && capture_users_ != 1) return;
  const vexa::refc_obj<audio_system> system = this->system;
  const vexa::refc_obj<audio_system_recording_callback> self(this);
  system->test_level = true;
  vexa::start_call(system->worker(), [system, self, voip] {
    // Leaving first closes the capture if this was its last callback, so that even the same device
    // is opened afresh. If others are recording, it stays open and start_capture_ decides whether
    // to switch.
    system->stop_capture(self);
    system->start_capture_(nullptr, self, voip);
    return 0;
  });
}

// A stop without a start sets the count back to 0. Left at -1, the next start would bring it to 0
// and, without the flag, open nothing.
void talk_plugin_audio_test::stop_capture() {
  --capture_users_;
  if (capture_users_ < 0) {
    if (g_device_selection.enabled()) {
      static const vexa::errlog log("talk_plugin_audio_test");
      log.log("error: ref count below zero");
    }
    capture_users_ = 0;
    return;
  }
  if (capture_users_ > 0) return;
  const vexa::refc_obj<audio_system> system = this->system;
  const vexa::refc_obj<audio_system_recording_callback> self(this);
  system->test_level = false;
  vexa::start_call(system->worker(), [system, self] {
    system->stop_capture(self);
    return 0;
  });
}

void talk_plugin_audio_test::play_recording() {
  const vexa::refc_obj<talk_plugin_audio_test> self(this);
  const vexa::fut<bool> started = start_playback(true);
  // The start runs on the worker before this task, which reads the
  // recording there too.
  vexa::start_call(system->worker(), [self, started] {
    // The future is looked at, not waited for: if playback has not started by now, the recording
    // is not played.
    if (started.status() != vexa::fut_set || !started.get()) return 0;
    for (const netbuf& frame : split_frames(self->recorded_.to_string())) self->voip_playback->feed(frame);
    self->voip_playback->queue(netbuf());
    return 0;
  });
}

// Runs on the worker. A frame that would pass the cap is left out whole, so the recording ends on
// a frame boundary as split_frames expects. What was gathered so far stays playable.
void talk_plugin_audio_test::on_captured_frame(const netbuf& frame, bool) {
  if (!recording_) return;
  if (recorded_.size() + frame.size() > k_recorded_cap) {
    recording_ = false;
    audio_log().log("test recording stopped at its size limit");
    return;
  }
  recorded_.append(frame);
}

}  // namespace talk
