#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/json/json.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "talk/talk_session.h"

// A session's call control on its "talk" node: the user's call actions
// ("handler"), the media plug-ins' events ("audio_event", "video_event")
// and the call's duration ("timestamp") pass through it. It keeps the
// call's state, publishes it as "internal_status", asks the audio side for
// the ring tone, writes "Call ended" lines into the chat and routes each
// action to the audio or video plug-in.

namespace talk {

enum class call_state : int {
  idle = 0,
  request_call = 1,
  incoming_call = 2,
  call_declined = 3,
  call_established = 4,
  connection_lost = 5,
};

// "" for idle, else "requestCall", "incomingCall", "callDeclined",
// "callEstablished", "connectionLost".
const char* state_name(call_state state);

}  // namespace talk

class talk_session::options_state_callback final : public plugin::state_callback_proxy,
                                                  public plugin_abi::state_notify_ifc {
public:
  // Runs its work on ex; holds the session until it is released.
  options_state_callback(const vexa::executor& ex, talk_session& owner, plugin_abi::session_program_ifc& program);

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  // The four names on the "talk" node and, with individual media requests,
  // the watch of the media keys.
  void register_handlers();
  // Removes the watch of the media keys and the four names.
  void unregister();

  quorjson::element handle_callback(const std::string& name, const quorjson::element& value) override;
  // A media key changed: the media watch runs on the executor.
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>* value_table,
               const void* value) override;

  // On the executor.
  talk::call_state state() const { return state_; }

private:
  ~options_state_callback() override;

  struct step;
  talk::call_state transition(const step& s);
  void route(const step& s, talk::call_state before);
  void route_media(const step& s);
  void media_watch(int);

  void call(const char* handler, const quorjson::element& value);
  void call_action(const char* handler, const std::string& action);
  void chat(const std::string& text);
  void set_text(const std::string& key, const std::string& text);
  std::string text_at(const std::string& key);

  const vexa::executor work_;
  const vexa::refc_obj<talk_session> owner_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  bool watching_ = false;
  // On the executor.
  talk::call_state state_ = talk::call_state::idle;
  bool video_switching_ = false;
  bool media_pending_ = false;
  // Relative time the call became established, 0 outside a call.
  int64_t established_at_ = 0;
};
