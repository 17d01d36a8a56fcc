#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "talk/talk_manager.h"
#include "talk/video_handler.h"

// The "video" plug-in of the talk bundle: per session a video session that
// exchanges the plug-in version, and per linked session a video socket
// that owns the session's video handler, turns the peer's messages into
// handler calls or "video_event" calls of the talk core, runs the call
// control's "video_handler" actions and relays "rec.init" to the handler.

namespace talk {

// The video plug-in protocol offered to the peer.
inline constexpr int32_t k_video_version = 10;

class video_session final : public plugin_abi::session_plugin_ifc, public vexa::refc_obj_class {
public:
  // Switches the session's "video" socket off (the talk core switches it
  // on for the first video action) and asks "check_handler" for it.
  explicit video_session(plugin_abi::session_program_ifc& program);

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return 2; }
  // Drops the session program.
  void release_session() override;
  int32_t plugin_version() override { return k_video_version; }
  // Publishes the peer's version as "video.remote_version"; 1 and above
  // link.
  bool remote_version(int32_t version) override;
  // The socket with its started handler, registered for "rec.init"; null
  // (logged "cannot create socket") when any step fails.
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

private:
  ~video_session() override;

  vexa::rec_mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  std::atomic<int32_t> peer_version_{0};
};

class video_socket final : public talk::sink, public plugin_abi::callback_ifc, public vexa::refc_obj_class {
public:
  // Holds program and transport; the handler comes with attach_handler.
  video_socket(plugin_abi::session_program_ifc& program, plugin_abi::socket_trans* transport, int32_t peer_version);

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return 1; }
  // Registers as "video_handler" with the talk manager and offers the
  // built-in formats to the peer.
  void start() override;
  // Lets go of handler, program and transport, cancelling the capture and
  // both registrations.
  void stop() override;
  void reserved() override {}
  // One peer message; a broken or unknown one is logged and dropped.
  int32_t received(void* buffer) override;
  int32_t local_message(void*) override { return 0; }
  // The call control's "video_handler" actions; answers args, or null for
  // an "encoder_restart" on an incoming call.
  quorjson::element handle(const std::string& name, const quorjson::element& args) override;
  // "rec.init": the recording repeats the running streams' descriptions.
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override;

  // Creation: the socket's handler, started.
  void attach_handler(const vexa::refc_obj<video_handler>& handler);
  const plugin_abi::state_ref& talk_node() const { return talk_node_; }

private:
  ~video_socket() override;

  // Each throws the base runtime's "get" once the socket stopped.
  vexa::refc_obj<video_handler> handler();
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program();
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport();
  void send(const netbuf& message);
  // An action's message, sent after the handler work the action queued
  // before it, so that the peer reads them in the action's order.
  void send_after_handler(const netbuf& message);

  // video_socket.cpp
  void dispatch(const netbuf& message);
  void raise_event(const std::map<std::string, std::string>& event);

  // video_actions.cpp
  // One action of the map; false when its answer is null.
  bool act(std::map<std::string, std::string> args);
  bool encoder_restart(const std::map<std::string, std::string>& args);
  void show_consent_dialog();
  std::string talk_text(const std::string& key) const;

  const plugin_abi::state_ref talk_node_;
  const int32_t peer_version_;
  // Written and read by handle only, one call at a time.
  bool connection_lost_ = false;
  bool auto_start_ = false;

  vexa::rec_mutex mutex_;
  vexa::refc_obj<video_handler> handler_;                         // mutex_
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;       // mutex_
};

// Registers the video counters, the "video" plug-in and the camera access
// check of the video library.
void register_video_plugin();
plugin_abi::session_plugin_ifc* video_session_new(plugin_abi::session_program_ifc* program);

namespace video_counters {
extern std::atomic<int32_t> session;  // "video_session_count"
extern std::atomic<int32_t> socket;   // "video_socket_count"
}  // namespace video_counters

}  // namespace talk
