/*
 * Starts and stops the capture and playback streams of one socket and keeps the peer and the state
 * node informed. Each start or stop checks the running flags and what the peer supports, then
 * updates the flags, the state text and the peer, while the device work for capture is posted to
 * the audio system's worker. Voice calls and computer sound share the same two streams and are
 * told apart by the voip argument, which is remembered at start and compared at stop. During
 * computer capture a watcher on the desktop state also keeps the engine's desktop_streaming flag
 * current.
 */
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "talk/audio_socket.h"

// The socket's two streams: the only place that starts and stops them.

namespace talk {

namespace {

const char* kind(bool voip) { return voip ? "voip" : "computer"; }

// The name becomes part of the format text, so it must not contain placeholders of its own such as
// %1%.
void log_call(const char* what, bool notify, bool voip) {
  audio_log().log(vexa::fmt(std::string(what) + " ... notify: %1% voip: %2%")
                      .add(notify ? "1" : "0")
                      .add(voip ? "1" : "0")
                      .str());
}

}  // namespace

audio_socket::desktop_watcher::desktop_watcher(plugin_abi::state_ref desktop, vexa::refc_obj<audio_engine> engine)
    : desktop_(std::move(desktop)), engine_(std::move(engine)) {}

// The arguments are ignored and the value is read again from the node, so what counts is the value
// present now. A missing value leaves the flag as it was.
void audio_socket::desktop_watcher::changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*,
                                            const void*) {
  quorjson::element value;
  if (!desktop_.try_get("active_stream", value)) return;
  if (const long long* number = value.c_number()) {
    engine_->desktop_streaming = *number != 0;
  } else if (const std::string* text = value.c_string()) {
    try {
      // The text "0" gives false and "3" gives true. Text that merely starts with a number is read
      // up to its end, so "12ab" counts as 12, while "abc" throws and lands in the handler below.
      engine_->desktop_streaming = std::stoll(*text) != 0;
    } catch (...) {
      // Not a number: nothing changes.
    }
  }
}

// Adding and removing must name the same key and the same object, or the registration would
// outlive the capture it belongs to.
void audio_socket::desktop_watcher::watch(bool on) {
  if (on) {
    desktop_.notify_add("active_stream", this, true);
  } else {
    desktop_.notify_remove("active_stream", this);
  }
}

// Capture here feeds playback at the peer, so the peer must have a playback device, and for
// computer sound it must also be able to play that. The checks come before any change, so a
// refused start leaves flags, state and peer alone.
void audio_socket::capture_start(bool notify, bool voip) {
  log_call("capture start", notify, voip);
  if (capture_running_) return audio_log().log("capture already running");
  if (remote_.playback_count == 0) return audio_log().log("remote cannot playback");
  if (!voip) {
    // Computer sound is not captured while playback runs; a voice call may do both at once.
    if (playback_running_) return audio_log().log("playback already running");
    if (!remote_.playback_computer) {
      audio_log().log("remote cannot play computer");
      // Peers above version 10 are refused here. For version 10 and below the missing ability is
      // only logged and the start goes on.
      if (peer_version_ > 10) return;
    }
    if (!audio_system::instance()->capture_computer()) return audio_log().log("local cannot capture computer");
  }
  const vexa::refc_obj<audio_engine> engine = this->engine();
  if (!engine) throw vexa::exception::function("get");
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> session = program();
  if (!voip && !desktop_watcher_ && session && link()) {
    const std::string path = "desktop";
    desktop_watcher_ = vexa::refc_obj<desktop_watcher>(
        new desktop_watcher(plugin_abi::state_ref(session.raw()->state(xapi_in<std::string>::local(), &path)), engine));
    // Set before watching begins, so that a value reported by the watcher is not overwritten by
    // this default.
    engine->desktop_streaming = true;
    desktop_watcher_->watch(true);
  }
  const vexa::refc_obj<audio_system> system = engine->system;
  // The lambda holds its own references, so the audio system, session and engine stay alive until
  // the worker has run it.
  vexa::start_call(system->worker(), [system, session, engine, voip] {
    system->start_capture_(session.raw(), engine, voip);
    return 0;
  });
  // Set as soon as the start is posted, without waiting for the device. It means capture was
  // requested, and it makes a second start return early.
  capture_running_ = true;
  capture_voip_ = voip;
  state_.set_string("audio.capture", kind(voip));
  // The peer plays what is captured here, hence a player message for capture and an encoder
  // message for playback.
  if (notify) send(switch_message("player_start", voip));
  publish_active();
}

void audio_socket::capture_stop(bool notify, bool voip) {
  log_call("capture stop", notify, voip);
  if (!capture_running_) return audio_log().log("capture not running");
  if (voip != capture_voip_) {
    audio_log().log("invalid capture stop specified");
    // A stop of the wrong type is refused for peers above version 10. For older ones the running
    // type is changed to match: with a voice capture running, a computer sound stop from a version
    // 9 peer still ends it.
    if (peer_version_ > 10) return;
    capture_voip_ = voip;
    audio_log().log("faking voip parameter");
  }
  capture_running_ = false;
  plugin::state_set(state_, "audio.capture", quorjson::element());
  if (notify) send(switch_message("player_stop", voip));
  publish_active();
  const vexa::refc_obj<audio_engine> engine = this->engine();
  if (!engine) throw vexa::exception::function("get");
  stop_engine_capture(*engine);
}

void audio_socket::stop_engine_capture(audio_engine& engine) {
  // The watcher is moved out of the member, so a later computer capture can set up its own. A
  // voice capture has none and skips this block.
  if (const vexa::refc_obj<desktop_watcher> watcher = std::move(desktop_watcher_)) {
    watcher->watch(false);
    // Back to the value a new capture starts with, now that nobody follows the desktop state.
    engine.desktop_streaming = true;
  }
  const vexa::refc_obj<audio_system> system = engine.system;
  // The engine is passed as the recording callback that names which capture to stop, and this
  // reference keeps it alive until the worker gets there.
  const vexa::refc_obj<audio_system_recording_callback> callback(&engine);
  vexa::start_call(system->worker(), [system, callback] {
    system->stop_capture(callback);
    return 0;
  });
}

void audio_socket::playback_start(bool notify, bool voip) {
  log_call("playback start", notify, voip);
  if (playback_running_) return audio_log().log("playback already running");
  if (!voip && !remote_.capture_computer) return audio_log().log("bug: remote cannot capture computer");
  const vexa::refc_obj<audio_engine> engine = this->engine();
  // Thrown before any flag, state or message changes, so without an engine playback still counts
  // as stopped.
  if (!engine) throw vexa::exception::function("get");
  // Whether it plays is the worker's; a device that fails is logged there.
  (void)engine->start_playback(voip);
  playback_running_ = true;
  playback_voip_ = voip;
  state_.set_string("audio.playback", kind(voip));
  if (notify) send(switch_message("encoder_start", voip));
  publish_active();
}

// Returns true only if this call stopped the playback. Unlike capture_stop, a wrong type is
// refused whatever the peer's version.
bool audio_socket::playback_stop(bool notify, bool voip) {
  log_call("playback stop", notify, voip);
  if (!playback_running_) {
    audio_log().log("playback not running");
    return false;
  }
  if (voip != playback_voip_) {
    audio_log().log("invalid playback stop specified");
    return false;
  }
  playback_running_ = false;
  plugin::state_set(state_, "audio.playback", quorjson::element());
  if (notify) send(switch_message("encoder_stop", voip));
  publish_active();
  const vexa::refc_obj<audio_engine> engine = this->engine();
  if (!engine) throw vexa::exception::function("get");
  engine->stop_playback(voip);
  return true;
}

// Switches computer sound towards the peer on or off, always with a message to the peer. Nothing
// happens if the peer cannot play computer sound, has no playback device, or is being played here
// already.
void audio_socket::capture_remote_sound(bool on) {
  audio_log().log(vexa::fmt("capture_remote_sound: %1%").add(on ? "1" : "0").str());
  if (!remote_.playback_computer || remote_.playback_count == 0) {
    return audio_log().log("remote does not support remote sound");
  }
  if (playback_running_) return audio_log().log("playback already started");
  if (on) {
    capture_start(true, false);
  } else {
    capture_stop(true, false);
  }
}

void audio_socket::set_muted(bool muted) {
  // The flag sits on the shared audio system rather than on this socket, while the text below goes
  // to this socket's own state.
  audio_system::instance()->muted = muted;
  state_.set_string("audio.muted", muted ? "1" : "0");
}

}  // namespace talk
