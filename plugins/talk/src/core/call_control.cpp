/*
 * Runs the call state machine of a talk session and passes each action on to the audio and video
 * handlers. An action arrives in handle_callback, is parsed into a step, goes through transition
 * to find the next state, and is then forwarded by route. The new state is published as
 * internal_status, and the ringtone is switched when ringing begins or ends. With individual media
 * requests enabled, changes of the media keys also lead to media_watch, which ends an established
 * call once no medium is active or pending. All handler calls go through the "talk" state node,
 * including those the object sends to itself.
 */
#include "talk/call_control.h"

#include <map>
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "talk/counters.h"
#include "talk/value_members.h"

using talk::call_state;

namespace {

flag::item g_media_requests("2021-02-10 QUORLUMVAR-5674 talk plugin add support for individual media requests",
                            false);
flag::item g_recipient_cancel("2022-03-31 QUORLUMVAR-5992 fix cancelling of a call from the recipients side", false);

// One list for both adding and removing the watches, so the two cannot drift apart.
constexpr const char* k_media_keys[] = {"audio.capture", "audio.playback", "video.camera.active", "video.request"};
constexpr char k_call_ended[] = "[output=html]Call ended";
constexpr char k_no_answer[] = "[output=html]Call ended - no answer";

bool begins_with(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

quorjson::element action_value(const std::string& action) {
  quorjson::element value;
  value["action"].make_string() = action;
  return value;
}

}  // namespace

namespace talk {

// Idle has no name of its own, so an empty internal_status means that no call is going on.
const char* state_name(call_state state) {
  switch (state) {
    case call_state::idle:
      return "";
    case call_state::request_call:
      return "requestCall";
    case call_state::incoming_call:
      return "incomingCall";
    case call_state::call_declined:
      return "callDeclined";
    case call_state::call_established:
      return "callEstablished";
    case call_state::connection_lost:
      return "connectionLost";
  }
  return "";
}

}  // namespace talk

// One action as the handler reads it.
struct talk_session::options_state_callback::step {
  std::string name;  // the callback: "handler", "audio_event", "video_event"
  // Only a reference to the caller's value, so a step must not outlive the handle_callback call
  // that built it.
  const quorjson::element& value;
  std::map<std::string, std::string> members;
  std::string action;
  std::string v;
  // True if the peer sent the action, false if it came from this side.
  bool received = false;
};

talk_session::options_state_callback::options_state_callback(const vexa::executor& ex, talk_session& owner,
                                                             plugin_abi::session_program_ifc& program)
    : plugin::state_callback_proxy(ex), work_(ex), owner_(&owner), program_(&program) {
  ++talk::counters::options;
  const std::string talk = "talk";
  m_node.reset(program.state(xapi_in<std::string>::local(), &talk));
}

talk_session::options_state_callback::~options_state_callback() { --talk::counters::options; }

// The media keys are watched only if individual media requests are enabled at this moment.
void talk_session::options_state_callback::register_handlers() {
  plugin::state_set(m_node, "", quorjson::element());
  for (const char* name : {"handler", "audio_event", "video_event", "timestamp"}) state_callback_add(name);
  if (!g_media_requests.enabled()) return;
  // Remembers that watches were added, so unregister goes by what was done here and not by the
  // flag's value at that time.
  watching_ = true;
  for (const char* key : k_media_keys) m_node.notify_add(key, this, true);
}

void talk_session::options_state_callback::unregister() {
  if (watching_) {
    for (const char* key : k_media_keys) m_node.notify_remove(key, this);
    watching_ = false;
  }
  state_callback_clear();
}

void talk_session::options_state_callback::changed(const xapi_in<std::string>*, const void*,
                                                   const xapi_in<quorjson::element>*, const void*) {
  // Only posts the check, so the notifying thread does not touch the call state. The reference
  // keeps this object alive until media_watch has run.
  vexa::start_member_call(work_, vexa::refc_obj<options_state_callback>(this), &options_state_callback::media_watch,
                          0);
}

// Handles one action from start to end. "timestamp" only reports how long the call has been
// established, and a value without an action is logged and dropped. Everything else but a timeout
// while ringing goes on to the state machine and the routing.
quorjson::element talk_session::options_state_callback::handle_callback(const std::string& name,
                                                                       const quorjson::element& value) {
  static const vexa::errlog log("Talk plugin");
  log.log(vexa::fmt("talk options %1%").add(value.to_javascript()).str());
  if (name == "timestamp") {
    quorjson::element elapsed;
    // Zero means no established call. Otherwise it is the time passed since the call was
    // established.
    elapsed.make_number() = established_at_ == 0 ? 0 : vexa::relative_time() - established_at_;
    return elapsed;
  }
  step s{name, value, talk::text_members(value), {}, {}, false};
  const auto action = s.members.find("action");
  if (action == s.members.end()) {
    log.log(vexa::fmt("unspecified action for %1%").add(name).str());
    return {};
  }
  s.action = action->second;
  s.v = talk::member(s.members, "value");
  s.received = talk::member(s.members, "received") == "1";

  // A timeout counts only while ringing. It goes to idle directly, without transition or route,
  // and ends both media. The "no answer" line appears only on the side that started the call. In
  // any other state the action falls through and changes nothing.
  if (s.action == "timeout" && (state_ == call_state::request_call || state_ == call_state::incoming_call)) {
    if (talk::member(s.members, "localUserStarted") == "1") {
      chat(k_no_answer);
      log.log("call timeout");
    }
    state_ = call_state::idle;
    established_at_ = 0;
    set_text("internal_status", "");
    call_action("audio_handler", "end_call");
    call_action("video_handler", "end_call");
    return {};
  }

  // Kept because state_ is replaced below, while the ringtone choice and route still need the old
  // state.
  const call_state before = state_;
  // These two ask for media within a call and never move the call state.
  if (s.action != "request" && s.action != "switch_video") {
    const call_state next = transition(s);
    set_text("internal_status", talk::state_name(next));
    if (next != before) {
      const char* ring = nullptr;
      if (before == call_state::request_call || before == call_state::incoming_call) {
        // Leaving a ringing state stops the tone and entering one from idle or declined starts it.
        // From idle to requestCall sends "1", on to callEstablished sends "0", and from there back
        // to idle sends nothing.
        ring = "0";
      } else if ((before == call_state::idle || before == call_state::call_declined) &&
                 (next == call_state::request_call || next == call_state::incoming_call)) {
        ring = "1";
      }
      if (g_media_requests.enabled()) {
        if (before == call_state::idle) {
          // Leaving idle begins a new call, so requests left pending by an earlier one must not
          // keep it alive in media_watch.
          set_text("audio.request_pending", "0");
          set_text("video.request_pending", "0");
        }
        // No medium runs yet at this point. Without this mark, media_watch would end the call
        // before the first stream starts.
        if (next == call_state::call_established) media_pending_ = true;
      }
      state_ = next;
      // Set on entering the established state and cleared on every other change, which is what
      // makes "timestamp" give 0 outside a call.
      established_at_ = next == call_state::call_established ? vexa::relative_time() : 0;
      if (ring) {
        quorjson::element message = action_value("toggle_ringtone");
        message["value"].make_string() = ring;
        message["currentState"].make_string() = talk::state_name(next);
        call("audio_handler", message);
      }
    }
  }
  // Comes after the state change, so messages built in route carry the new state in currentState.
  route(s, before);
  return {};
}

// Works out the next state from the current state, the action and its sender. It does not set
// state_, but ending an established call may post a chat line, so it must be called once per
// action. Actions that do not fit the state leave it as it is.
call_state talk_session::options_state_callback::transition(const step& s) {
  const std::string& a = s.action;
  const bool peer = s.received;
  if (state_ != call_state::idle && a == "connection_down") return call_state::connection_lost;
  switch (state_) {
    case call_state::idle:
    case call_state::connection_lost:
      // Matches "start" without the underscore, so a peer's "encoder_restart" with value "1" also
      // rings here. The "_start" tests in the other states do not match it.
      if (talk::ends_with(a, "start") && peer) {
        if (s.v != "1") return state_;
        // With individual requests a "player_start" from the peer establishes the call at once.
        // Other start actions, such as "encoder_start", make it ring first.
        return g_media_requests.enabled() && begins_with(a, "player") ? call_state::call_established
                                                                       : call_state::incoming_call;
      }
      if (a == "request_call" && !peer) return call_state::request_call;
      if (a == "connection_up") return call_state::idle;
      return state_;
    case call_state::request_call:
      // The peer's answer to our request: value "1" accepts it, anything else declines it.
      if (talk::ends_with(a, "_start") && peer) return s.v == "1" ? call_state::call_established : call_state::call_declined;
      if (a == "decline_call" || a == "end_call") {
        // An end sent by the peer shows as declined if recipient cancelling is enabled. Ending it
        // on this side returns to idle.
        return peer && g_recipient_cancel.enabled() ? call_state::call_declined : call_state::idle;
      }
      return state_;
    case call_state::incoming_call:
      if (a == "accept_call" && !peer) return call_state::call_established;
      if (g_media_requests.enabled() && (a == "accept_video_request" || a == "accept_audio_request") && !peer) {
        return call_state::call_established;
      }
      if (g_media_requests.enabled() && talk::ends_with(a, "_stop") && s.v == "0") return call_state::idle;
      if (a == "end_call") return call_state::idle;
      // A start with value "0" withdraws the call, except for a video event, where the call goes
      // on ringing.
      if (talk::ends_with(a, "_start") && s.v == "0") return s.name == "video_event" ? state_ : call_state::idle;
      return state_;
    case call_state::call_declined:
      if (talk::ends_with(a, "_start") && peer && s.v == "1") return call_state::incoming_call;
      if (a == "request_call" && !peer) return call_state::request_call;
      if (a == "end_call") return call_state::idle;
      return state_;
    case call_state::call_established:
      if (talk::ends_with(a, "_start") && peer) {
        // Refused audio from the peer ends the call, while refused video leaves it running.
        return s.v == "0" && s.name == "audio_event" ? call_state::idle : state_;
      }
      if (a == "end_call") {
        // The line is left out only when the peer ended the call and recipient cancelling is
        // enabled.
        if (!(peer && g_recipient_cancel.enabled())) chat(k_call_ended);
        return call_state::idle;
      }
      return state_;
  }
  return state_;
}

// Decides which media handlers get the action. It takes the state from before the change because
// some choices depend on whether a call existed, which state_ no longer tells. Actions not named
// here are not forwarded.
void talk_session::options_state_callback::route(const step& s, call_state before) {
  static const vexa::errlog log("Talk plugin");
  const std::string& a = s.action;
  const bool individual = g_media_requests.enabled();
  if (a == "request_call") {
    if (talk::member(s.members, "audio") == "1") call("audio_handler", s.value);
    if (talk::member(s.members, "video") == "1") call("video_handler", s.value);
  } else if (a == "end_call") {
    call("audio_handler", s.value);
    call("video_handler", s.value);
  } else if (a == "request") {
    // Presence is enough here, whatever the value. For "request_call" above, the member has to be
    // "1".
    if (s.members.count("camera")) call("video_handler", s.value);
    if (s.members.count("sound")) call("audio_handler", s.value);
  } else if (a == "switch_video") {
    if (!s.members.count("value")) {
      log.log(vexa::fmt("you need to provide value for action %1%").add(a).str());
    } else if (s.v == "1") {
      // Keeps media_watch from taking the gap between two video sources for the end of the call.
      if (individual) video_switching_ = true;
      call("video_handler", s.value);
    }
  } else if (a == "connection_up" || a == "connection_down") {
    // A connection change without a call is of no interest to the media handlers.
    if (before == call_state::idle) return;
    call("audio_handler", s.value);
    if (a == "connection_down") call("video_handler", s.value);
  } else if (a == "player_start" || a == "accept_call" || a == "encoder_start" || a == "encoder_restart" ||
             a == "encoder_stop") {
    route_media(s);
  } else if (individual && (a == "accept_audio_request" || a == "accept_video_request")) {
    quorjson::element message = action_value(a);
    message["value"].make_string() = s.v;
    call(a == "accept_audio_request" ? "audio_handler" : "video_handler", message);
  } else if (individual && a == "end_incoming_call" && state_ == call_state::incoming_call) {
    // Sent to the node's own "handler", so it comes back as an ordinary end_call and passes
    // through transition and the ringtone change.
    call_action("handler", "end_call");
  }
}

// Picks the medium from the callback's name or, for actions on the general handler, from the
// "type" member. Video is tested first; an action that fits neither is dropped.
void talk_session::options_state_callback::route_media(const step& s) {
  const std::string& a = s.action;
  const std::string type = talk::member(s.members, "type");
  const bool older_peer = owner_->peer_version() < 10;
  if (s.name == "video_event" || type == "video") {
    // For peers below version 10 the pending mark is set on this side, so media_watch keeps the
    // call until the request is settled. The audio branch does the same for "encoder_start".
    if (g_media_requests.enabled() && a == "encoder_restart" && older_peer) set_text("video.request_pending", "1");
    call("video_handler", s.value);
    if (a == "accept_call") {
      // Accepting a video call also brings audio up. The audio handler gets a message of its own
      // with the new state and a notify mark.
      quorjson::element message = action_value(a);
      message["value"].make_string() = s.v;
      message["notify"].make_string() = "1";
      message["currentState"].make_string() = talk::state_name(state_);
      call("audio_handler", message);
    }
    return;
  }
  if (s.name != "audio_event" && type != "audio") return;
  if (g_media_requests.enabled() && a == "encoder_start" && older_peer) set_text("audio.request_pending", "1");
  if (a == "player_start") {
    // Rebuilt instead of passed on, because the audio handler also needs the state the call is in
    // now.
    quorjson::element message = action_value(a);
    message["value"].make_string() = s.v;
    message["currentState"].make_string() = talk::state_name(state_);
    call("audio_handler", message);
  } else {
    call("audio_handler", s.value);
  }
  // Value "0" on audio takes video down as well.
  if (s.v == "0") call_action("video_handler", "end_call");
}

// Ends an established call when its last medium is gone. For example, once capture has been seen
// active the pending mark is cleared; if all four keys then go quiet with no request pending,
// end_call is sent. While the mark is still set, a quiet check does nothing.
void talk_session::options_state_callback::media_watch(int) {
  if (state_ != call_state::call_established) return;
  const bool active = !text_at("audio.capture").empty() || !text_at("audio.playback").empty() ||
                      text_at("video.camera.active") == "1" || text_at("video.request") == "1";
  if (media_pending_ && active) media_pending_ = false;
  if (!media_pending_ && !video_switching_ && !active && text_at("audio.request_pending") != "1" &&
      text_at("video.request_pending") != "1") {
    // The message has no "received" member, so it counts as ended on this side and the chat line
    // is posted.
    call_action("handler", "end_call");
    return;
  }
  // The switching mark covers just one check; the next quiet one may end the call.
  video_switching_ = false;
}

void talk_session::options_state_callback::call(const char* handler, const quorjson::element& value) {
  // Not awaited: the media plug-ins answer on the talk manager's queue.
  m_node.call(handler, value, true);
}

void talk_session::options_state_callback::call_action(const char* handler, const std::string& action) {
  call(handler, action_value(action));
}

void talk_session::options_state_callback::chat(const std::string& text) {
  const std::map<std::string, std::string> line{{"text", text}, {"translate", "true"}};
  program_->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
}

void talk_session::options_state_callback::set_text(const std::string& key, const std::string& text) {
  quorjson::element value;
  value.make_string() = text;
  plugin::state_set(m_node, key, value);
}

// A missing key reads as empty text, so callers need not tell unset from empty.
std::string talk_session::options_state_callback::text_at(const std::string& key) {
  quorjson::element value;
  return m_node.try_get(key, value) ? talk::text_of(value) : std::string();
}
