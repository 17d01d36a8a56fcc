#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "talk/audio_engine.h"
#include "talk/peer_messages.h"
#include "talk/talk_manager.h"

// The "audio" plug-in of the talk bundle: per session an audio session,
// and per linked session an audio socket that owns the session's audio
// engine, keeps the state of its two streams (capture and playback, each
// voice or computer sound), talks with the peer's socket in control
// messages and serves the call control's "audio_handler" actions.

namespace talk {

// The audio plug-in protocol offered to the peer.
inline constexpr int32_t k_audio_version = 11;
// How long a call may ring unanswered.
inline constexpr int64_t k_call_timeout_ms = 40000;

class audio_session final : public plugin_abi::session_plugin_ifc, public vexa::refc_obj_class {
public:
  explicit audio_session(plugin_abi::session_program_ifc& program);

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return 2; }
  // Drops the session program.
  void release_session() override;
  int32_t plugin_version() override { return k_audio_version; }
  // Records the peer's version in "audio.remote_version"; 1 and above link.
  bool remote_version(int32_t version) override;
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

private:
  ~audio_session() override;

  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  std::atomic<int32_t> peer_version_{0};
};

class audio_socket final : public talk::sink, public vexa::refc_obj_class {
public:
  audio_socket(plugin_abi::session_program_ifc& program, plugin_abi::socket_trans* transport, int32_t peer_version);

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return 1; }
  // Stops both streams without messages and drops engine, session and link.
  void stop() override;
  // The start routine runs on the audio work executor once the audio
  // system is initialised.
  void start() override;
  void reserved() override {}
  // Media to the engine on the audio worker, messages to the audio work
  // executor; never throws.
  int32_t received(void* buffer) override;
  int32_t local_message(void*) override { return 0; }
  // Posts the action to the audio work executor; answers null at once.
  quorjson::element handle(const std::string& action, const quorjson::element& value) override;

  // The stream operations; all run on the audio work executor.
  void capture_start(bool notify, bool voip);
  void capture_stop(bool notify, bool voip);
  void playback_start(bool notify, bool voip);
  bool playback_stop(bool notify, bool voip);
  void capture_remote_sound(bool on);
  void set_muted(bool muted);
  // Writes "audio.active" from the streams.
  void publish_active();

  // The socket start, a peer message, an "audio_handler" call, the call
  // time-out and the auto start, each a task of the audio work executor.
  void start_routine(bool initialised);
  void on_message(netbuf message);
  void on_action(const std::string& name, const quorjson::element& value);
  void on_timeout();
  void auto_start();

private:
  // Computer sound goes only while the session's desktop is streamed: reads
  // "active_stream" of the desktop node on every change.
  class desktop_watcher final : public plugin_abi::state_notify_ifc, public vexa::refc_obj_class {
  public:
    desktop_watcher(plugin_abi::state_ref desktop, vexa::refc_obj<audio_engine> engine);
    void add_ref() override { refc_add(); }
    void release() override { refc_release(); }
    void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override;
    void watch(bool on);

  private:
    const plugin_abi::state_ref desktop_;
    const vexa::refc_obj<audio_engine> engine_;
  };

  ~audio_socket() override;

  vexa::refc_obj<audio_engine> engine();
  vexa_abi::refc_obj<plugin_abi::socket_trans> link();
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program();
  void send(const netbuf& message);
  void call_handler(const std::string& handler, const quorjson::element& argument);
  void stop_engine_capture(audio_engine& engine);
  void cancel_call_timer();
  void message_switch(const std::string& name, bool voip);
  bool remote_sound_active() const;

  const plugin_abi::state_ref state_;  // the session's "talk" node
  const int32_t peer_version_;

  // The audio work executor's.
  bool capture_running_ = false;
  bool capture_voip_ = false;
  bool playback_running_ = false;
  bool playback_voip_ = false;
  bool notify_playback_on_accept_ = false;
  audio_capabilities remote_;
  vexa::fut<bool> remote_init_;
  int64_t call_timer_ = -1;
  bool ringing_outgoing_ = false;  // the last ring tone started was the call tone
  bool stopped_by_connection_loss_ = false;
  vexa::refc_obj<desktop_watcher> desktop_watcher_;

  std::mutex lock_;
  vexa::refc_obj<audio_engine> engine_;                          // lock_
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> session_;  // lock_
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket_;          // lock_
};

// Registers the audio counters and the "audio" plug-in with the host.
void register_audio_plugin();
plugin_abi::session_plugin_ifc* create_audio_session(plugin_abi::session_program_ifc* program);

namespace audio_counters {
extern std::atomic<int32_t> session;  // "audio_session_count"
extern std::atomic<int32_t> socket;   // "audio_socket_count"
extern std::atomic<int32_t> common;   // "audio_common_count", never moved
}  // namespace audio_counters

}  // namespace talk
