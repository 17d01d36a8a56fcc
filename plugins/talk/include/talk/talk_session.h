#pragma once

#include <atomic>
#include <cstdint>

#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

// The "talk" plug-in's object for one support session, made by the
// plug-in's factory. It owns the session's call control, its media handler
// proxy and its connection watcher, answers the plug-in agreement with the
// peer and makes the talk socket, whose existence says that the peer runs
// the talk plug-in too; nothing is ever sent on it.
class talk_session final : public plugin_abi::session_plugin_ifc, public vexa::refc_obj_class {
public:
  class options_state_callback;  // talk/call_control.h
  class not_running_proxy;       // talk/media_dispatch.h

  static constexpr int32_t k_version = 10;

  explicit talk_session(plugin_abi::session_program_ifc& program);

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  int32_t version() override { return 2; }
  // Unregisters everything and fires the session's "talk.plugin_release".
  void release_session() override;
  int32_t plugin_version() override { return k_version; }
  // Records the peer's version and writes it to "talk.remote_version";
  // only 1 to 10 are accepted.
  bool remote_version(int32_t version) override;
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

  // -1 until the host reported it.
  int32_t peer_version() const { return peer_version_; }

private:
  ~talk_session() override;

  class handle_connection;

  vexa::rec_mutex mutex_;
  // mutex_; all empty after release_session.
  vexa::refc_obj<options_state_callback> callback_;
  vexa::refc_obj<handle_connection> watcher_;
  vexa::refc_obj<not_running_proxy> proxy_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  std::atomic<int32_t> peer_version_{-1};
};

namespace talk {

// The factory the host is given for "talk".
plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program);

}  // namespace talk
