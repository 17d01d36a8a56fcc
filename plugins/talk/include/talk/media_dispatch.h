#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "talk/talk_session.h"

// The "audio_handler", "video_handler" and "check_handler" calls on a
// session's "talk" node: a call for a medium switches that medium's plug-in
// socket on and waits, bounded, until the medium's socket registered with
// the talk manager, then hands the call to it.

namespace talk {

// Whether this computer lets the program use its camera. No camera library
// answers yet: the default says no at once. Tests replace the answer.
vexa::fut<bool> camera_access();
using camera_access_function = std::function<vexa::fut<bool>()>;
// Replaces the answer (an empty function restores the default).
void set_camera_access(camera_access_function answer);

// How long a handler call waits for its medium's socket.
inline constexpr int64_t k_audio_wait_ms = 5000;
inline constexpr int64_t k_video_wait_ms = 20000;

}  // namespace talk

// The proxy of one session, on the talk manager's queue.
class talk_session::not_running_proxy final : public plugin::state_callback_proxy {
public:
  // prefix: the session's path followed by ".talk.".
  not_running_proxy(plugin_abi::session_program_ifc& program, std::string prefix);
  ~not_running_proxy() override;

  // Registers the three handler names on the session's "talk" node.
  void register_handlers();
  // The peer runs the talk plug-in too: both media may switch their
  // sockets on when they ask.
  void allow_all();
  const std::string& prefix() const { return prefix_; }

  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& value) override;

private:
  // Both run on the talk manager's queue.
  void check_enable(const std::string& kind);
  vexa::fut<quorjson::element> call_handler(const std::string& name, const quorjson::element& value, bool granted);

  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  const std::string prefix_;
  std::atomic<bool> audio_allowed_{false};
  std::atomic<bool> video_allowed_{false};
};
