#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "talk/audio_engine.h"

// The settings pages' test of the audio devices outside any call: record
// from the microphone and hear it back, watch the microphone's level, play
// the call tone. One per process, made with the first audio socket and
// bound to the program's "talk" node.

namespace talk {

class talk_plugin_audio_test final : public audio_system_recording_callback, public audio_engine_playback {
public:
  // What one recording keeps at most: about a minute and a half of speech.
  static constexpr int k_recorded_cap = 2 * 1024 * 1024;

  // The process's test; made (and its handlers bound on the system's
  // queue) by the first call.
  static vexa::refc_obj<talk_plugin_audio_test> instance();

  // On the worker: kept while recording, up to the cap.
  void on_captured_frame(const netbuf& frame, bool voip) override;
  // On the system's queue: carries out one action; false for a missing
  // value or an unknown action.
  bool handle_test(const std::map<std::string, std::string>& args);

  // The recording so far, read on the worker.
  size_t recorded_bytes() const { return static_cast<size_t>(recorded_.size()); }
  bool recording() const { return recording_; }
  int32_t capture_users() const { return capture_users_; }

  // Serves "audio_handler" and "sounds" on the program's "talk" node.
  class options_state_callback final : public plugin::state_callback_proxy {
  public:
    explicit options_state_callback(talk_plugin_audio_test& test);
    quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

  private:
    const vexa::refc_obj<talk_plugin_audio_test> test_;
  };

private:
  talk_plugin_audio_test() = default;

  void start_capture(bool voip);
  void stop_capture();
  void play_recording();

  int32_t capture_users_ = 0;  // the queue's
  std::atomic<bool> recording_{false};
  netbuf recorded_;  // the worker's
  vexa::refc_obj<options_state_callback> callback_;
};

}  // namespace talk
