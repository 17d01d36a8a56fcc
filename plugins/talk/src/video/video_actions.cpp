/*
 * Carries out the actions addressed to "video_handler". handle() checks the name and flattens the
 * arguments to text, then act() picks a branch that drives the video_handler's player, encoder and
 * frame sending and may send the peer a message. Two members carry state from one action to the
 * next: auto_start_ says that video may start without asking the user, and connection_lost_ that a
 * capture was cut off when the link went down. Both are cleared when the call ends.
 */
#include "talk/video_socket.h"

#include <utility>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "flags/item.h"
#include "talk/value_members.h"
#include "talk/video_messages.h"
#include "talk/video_settings.h"
#include "talk/video_test.h"

namespace talk {

namespace {

// Off, this side asks the user itself when the peer wants its video; on,
// the talk core asks and sends "accept_video_request".
flag::item g_media_requests("2021-02-10 QUORLUMVAR-5674 talk plugin add support for individual media requests",
                            false);

const vexa::errlog& actions_log() {
  static const vexa::errlog log("talk plugin - video");
  return log;
}

bool has(const std::map<std::string, std::string>& args, const std::string& key) { return args.count(key) != 0; }

// The call states in which the peer's player may be started.
bool in_a_call(const std::string& status) {
  return status == "requestCall" || status == "incomingCall" || status == "callEstablished";
}

}  // namespace

// Returns args both for actions carried out and for those dropped as malformed. The empty element
// comes back only when act() returns false, which happens for an "encoder_restart" during an
// incoming call.
quorjson::element video_socket::handle(const std::string& name, const quorjson::element& args) {
  actions_log().log(vexa::fmt("received action: %1%").add(name).str());
  std::map<std::string, std::string> members = text_members(args);
  if (name != "video_handler") {
    actions_log().log(vexa::fmt("wrong handler for action type: %1%").add(name).str());
    return args;
  }
  if (!has(members, "action")) {
    actions_log().log("no action specified in arguments");
    return args;
  }
  return act(std::move(members)) ? args : quorjson::element();
}

// Gives an empty text for a missing key and also for a value that is not held as a string, so
// callers see one "not set" case.
std::string video_socket::talk_text(const std::string& key) const {
  quorjson::element value;
  if (!talk_node_.try_get(key, value)) return {};
  const std::string* text = value.c_string();
  return text ? *text : std::string();
}

void video_socket::show_consent_dialog() {
  quorjson::element dialog = text_object({
      {"message", "Remote side has requested your video stream. Do you want to start video streaming?"},
      {"buttons", "no|yes"},
      {"onButton", "yes"},
      {"handlerName", "talk.handler"},
  });
  // These are the arguments of a yes: in act(), "request" with camera "1" requests the stream and
  // turns frame sending on.
  dialog["params"] = text_object({{"action", "request"}, {"camera", "1"}});
  // The user answers in the GUI's time, through "talk.handler".
  talk_node_.call("message", dialog, true);
}

// Decides by call state what a request for this side's encoder leads to. An established call with
// an inactive camera and no auto start asks the user, and "requestCall" restarts the encoder at
// once. An established call with the camera already active needs no question and is just logged.
bool video_socket::encoder_restart(const std::map<std::string, std::string>& args) {
  const std::string status = talk_text("internal_status");
  const std::string camera = talk_text("video.camera.active");
  if (has(args, "auto_start")) {
    auto_start_ = true;
    handler()->set_auto_start(true);
  }
  if (status == "callEstablished" && camera != "1" && !auto_start_) {
    if (!g_media_requests.enabled()) show_consent_dialog();
  } else if (status == "incomingCall") {
    // The call is not answered yet; false makes handle() return an empty element in place of args.
    return false;
  } else if (status == "requestCall") {
    handler()->restart_encoder();
  } else {
    actions_log().log(vexa::fmt("talk state: %1%").add(status).str());
  }
  return true;
}

// Takes args by value because "connection_up" rewrites them before passing them on. True means
// handled or deliberately dropped, so unknown actions give true as well.
bool video_socket::act(std::map<std::string, std::string> args) {
  const std::string action = member(args, "action");
  const std::string value = member(args, "value");
  if (action == "player_start") {
    if (value == "1") {
      // The peer's stream plays only within a call this side is part of.
      if (!in_a_call(talk_text("internal_status"))) {
        actions_log().log("player_start without a call: dropped");
        return true;
      }
      const vexa::refc_obj<video_handler> h = handler();
      h->start_player(Side::remote);
      h->set_send_frames(true);
    } else if (value == "0") {
      const vexa::refc_obj<video_handler> h = handler();
      h->stop_player(Side::remote);
      // With a peer of version 9 and received "0", frame sending stops together with the player;
      // from version 10 on, stopping the player leaves it alone.
      if (peer_version_ < 10 && member(args, "received") == "0") h->set_send_frames(false);
    }
  } else if (action == "encoder_stop") {
    handler()->stop_encoder();
  } else if (action == "encoder_restart") {
    return encoder_restart(args);
  } else if (action == "request_call") {
    const vexa::refc_obj<video_handler> h = handler();
    h->request_stream();
    // Without auto_start in the arguments the stored setting stays as it is; with it, "1" turns it
    // on and other values turn it off.
    if (!has(args, "auto_start")) {
      send_after_handler(write_message(encoder_restart_message{}));
    } else {
      auto_start_ = member(args, "auto_start") == "1";
      h->set_auto_start(auto_start_);
      send_after_handler(write_message(encoder_restart_message{auto_start_ ? "1" : "0"}));
    }
  } else if (action == "request") {
    // A request that does not mention the camera asks nothing of the video side, and camera values
    // other than "0" and "1" are ignored too.
    if (!has(args, "camera")) return true;
    const std::string camera = member(args, "camera");
    if (camera == "0") {
      const vexa::refc_obj<video_handler> h = handler();
      // The peer's next "encoder_start" needs this side's word again.
      h->withdraw_consent();
      h->stop_encoder();
    } else if (camera == "1") {
      const vexa::refc_obj<video_handler> h = handler();
      h->request_stream();
      h->set_send_frames(true);
    }
  } else if (action == "accept_call") {
    const vexa::refc_obj<video_handler> h = handler();
    h->request_stream();
    send_after_handler(write_message(encoder_restart_message{}));
    h->set_send_frames(true);
    // An auto start left on from before would keep encoder_restart() from asking the user, so
    // accepting a call clears it.
    auto_start_ = false;
    h->set_auto_start(false);
  } else if (action == "accept_video_request") {
    // With the flag off the consent dialog does this job, so the action is ignored.
    if (!g_media_requests.enabled()) return true;
    const vexa::refc_obj<video_handler> h = handler();
    h->request_stream();
    h->set_send_frames(true);
    auto_start_ = false;
    h->set_auto_start(false);
  } else if (action == "send_frames") {
    if (!has(args, "value")) {
      actions_log().log(vexa::fmt("value for action %1% is not provided").add(action).str());
      return true;
    }
    handler()->set_send_frames(value == "1");
  } else if (action == "encoder_start") {
    if (!has(args, "value")) {
      actions_log().log("value must be provided");
    } else if (value == "1") {
      // Value "1" does not start the encoder here. It asks the user, and only if the flag is off,
      // the call is established and the camera is not active yet.
      if (!g_media_requests.enabled() && talk_text("internal_status") == "callEstablished" &&
          talk_text("video.camera.active") != "1") {
        show_consent_dialog();
      }
    } else {
      const vexa::refc_obj<video_handler> h = handler();
      h->stop_encoder();
      h->set_send_frames(false);
    }
  } else if (action == "test_camera_restart") {
    camera_test()->restart(program().raw());
  } else if (action == "test_camera_stop") {
    camera_test()->stop(program().raw());
  } else if (action == "change_quality") {
    if (!has(args, "id") || !has(args, "side")) {
      // The line shows "1" or "0" for whether each argument is present, not its value.
      actions_log().log(vexa::fmt("id of a codec or side is not provided (id: %1%, side: %2%)")
                            .add(has(args, "id") ? "1" : "0")
                            .add(has(args, "side") ? "1" : "0")
                            .str());
      return true;
    }
    // Side "0" means the peer's stream; other values mean this side's.
    handler()->change_codec(member(args, "id"), member(args, "side") == "0" ? Side::remote : Side::local);
  } else if (action == "connection_down") {
    const vexa::refc_obj<video_handler> h = handler();
    // With no capture running there is nothing to resume, so connection_lost_ is left as it is. A
    // repeated "connection_down" after the capture has stopped therefore does not erase the first
    // one's mark.
    if (!h->is_capturing()) return true;
    connection_lost_ = true;
    h->stop_encoder();
    h->stop_player(Side::remote);
    h->set_send_frames(false);
    send_after_handler(write_message(encoder_stop_message{}));
  } else if (action == "connection_up") {
    // The incoming arguments are reused for the new request: {action: connection_up} goes out as
    // {action: request_call}, with video "1" added if a capture was cut off.
    args["action"] = "request_call";
    if (connection_lost_) {
      // Cleared at once, so one lost connection brings video back only once.
      connection_lost_ = false;
      args["video"] = "1";
    }
    // The talk core asks for the call again, with video when it was lost.
    talk_node_.call("handler", text_object(args), true);
  } else if (action == "switch_video") {
    const bool has_value = has(args, "value");
    const bool has_device = has(args, "dev_id");
    // Both arguments are checked before leaving, so the log names each one that is missing.
    if (!has_value) actions_log().log(vexa::fmt("value parameter is not provided for action %1%").add(action).str());
    if (!has_device) actions_log().log(vexa::fmt("dev_id parameter is not provided for action %1%").add(action).str());
    if (!has_value || !has_device || value != "1") return true;
    // Saved before the restart below, because video_handler::choose_camera() reads this
    // preference. Without a running capture, saving it is all that happens.
    video_settings::instance()->set_preferred_video_capture_device(member(args, "dev_id"), program().raw());
    const vexa::refc_obj<video_handler> h = handler();
    if (h->is_capturing()) {
      h->stop_encoder();
      h->request_stream();
    }
  } else if (action == "end_call") {
    const vexa::refc_obj<video_handler> h = handler();
    // An ended call is not a lost one: a later "connection_up" must not ask for video again.
    connection_lost_ = false;
    // Consent ends with the call, as does the auto start below, so neither carries over into the
    // next one.
    h->withdraw_consent();
    h->stop_encoder();
    h->stop_player(Side::remote);
    h->set_send_frames(false);
    send_after_handler(write_message(encoder_stop_message{}));
    auto_start_ = false;
    h->set_auto_start(false);
  }
  return true;
}

}  // namespace talk
