/*
 * Drives a running video socket through handler actions and through messages delivered as if from
 * the peer, then checks the answer, the messages sent, the handler calls noted on the talk node
 * and the log. socket_side brings the socket up, exchanges formats and empties the transport, so a
 * test sees only what it causes itself. The table test sets the state values first and runs one
 * action on a fresh socket for each row. The capturing tests call start_capturing until camera
 * frames reach the peer, act, and then use frames_go to see whether frames still flow. act and
 * deliver settle the executors and the queue before they return, so the checks follow directly.
 */
#include "talk/video_socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "talk/plugin_info.h"
#include "talk/video_codec_table.h"
#include "talk/video_messages.h"
#include "talk/video_settings.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "handler_notes.h"
#include "log_lines.h"
#include "talk_fakes.h"
#include "two_sides.h"
#include "video_rig.h"

// The call control's "video_handler" actions on a running video socket:
// what each asks of the handler, what goes to the peer, when the user is
// asked to send video, and the two refusals of a peer-started camera.

namespace {

// Switched for each row of the table. With it off, "encoder_restart" and "encoder_start" in a call
// without an own camera ask the user; with it on they ask nothing, and "accept_video_request"
// starts to send messages.
const char* const k_media_requests = "2021-02-10 QUORLUMVAR-5674 talk plugin add support for individual media requests";
// Held on by the capturing fixture for the whole of each of its tests; the table test does not
// touch it.
const char* const k_enumerate = "2020-08-12 LIB-1127 handle device enumeration after initialization";

// A noted call is the handler's name, a space and its JSON argument, compared as text, so the
// order of the members and the spacing count. The params are the arguments of the "request" action
// with camera 1, which the table and start_capturing run directly.
const char* const k_consent_dialog =
    R"(message {"buttons":"no|yes","handlerName":"talk.handler","message":"Remote side has requested your video )"
    R"(stream. Do you want to start video streaming?","onButton":"yes","params":{"action":"request","camera":"1"}})";

using names = std::vector<std::string>;

// One session's video socket over a peer that offered the built-in
// formats; the talk node's "message" and "handler" are noted.
class socket_side {
public:
  // The order matters: the session type is added before the socket is opened, the socket is
  // started before it receives anything, and both format lists arrive before any action has to
  // choose a format.
  explicit socket_side(int32_t peer_version = talk::k_video_version) {
    side_.add("video", &talk::video_session_new);
    // A constructor cannot use the ASSERT macros, so a failure throws and gtest reports the
    // exception as the test's failure.
    if (!side_.open_socket("video", peer_version)) throw std::runtime_error("no video socket");
    side_.start("video");
    deliver(talk::write_message(talk::my_formats_message{talk::default_video_formats()}));
    deliver(talk::write_message(talk::your_formats_message{talk::default_video_formats()}));
    settle();
    // Drops what the start and the format exchange sent, so that a test can compare the sent names
    // with an exact list.
    side_.transport("video").clear();
  }

  // Writes a value below the talk node, where the actions find the call's status and the camera's
  // state. It does not settle; the act or deliver that follows does.
  void set(const std::string& key, const std::string& value) { side_.node("talk").set_string(key, value.c_str()); }
  // Calls the action as the talk node's handler would reach the socket. The reference cast throws
  // std::bad_cast if the socket is no talk::sink. The answer is taken before settling, so it is
  // what the call itself returned, while messages and log lines may come from the work it left
  // behind.
  quorjson::element act(const std::string& arguments, const std::string& name = "video_handler") {
    const quorjson::element answer =
        dynamic_cast<talk::sink&>(side_.socket("video")).handle(name, talk_fakes::json(arguments));
    settle();
    return answer;
  }
  // Plays the peer. Nothing comes back, so the effect shows only in the messages sent, the noted
  // calls or the log.
  void deliver(const netbuf& message) {
    netbuf copy = message;
    side_.socket("video").received(copy.get_ptr());
    settle();
  }
  // The executors go first, so that whatever they have put on the queue by then still runs in the
  // same call.
  void settle() {
    video_rig::settle_video_executors();
    talk_fakes::settle_queue();
  }

  // The names of the messages sent since the last clear, "video" left out.
  names sent(bool with_video = false) {
    // Reads only the name at the front of each message, from a buffer of its own, so the transport
    // keeps its messages and a second call gives the same list. Frame packets are left out by
    // default because their number depends on the camera's ticks, which would upset exact
    // comparisons.
    names found;
    for (const std::string& bytes : side_.transport("video").sent()) {
      netbuf message = netbuf::from_string(bytes);
      std::string name;
      vexa_packet<std::string>::pop(message, name);
      if (with_video || name != "video") found.push_back(name);
    }
    return found;
  }
  size_t video_packets() {
    size_t count = 0;
    // Needs the true: the default leaves out the very packets counted here, and the result would
    // stay 0.
    for (const std::string& name : sent(true)) count += name == "video";
    return count;
  }
  void clear_sent() { side_.transport("video").clear(); }
  talk_fakes::handler_notes& calls() { return *notes_.operator->(); }
  two_sides::side& side() { return side_; }

private:
  // Must stay before notes_, whose initializer uses its talk node. Members are destroyed in
  // reverse, so the notes also go before the side they watch.
  two_sides::side side_{false};
  talk_fakes::noted_handlers notes_{side_.node("talk"), {"message", "handler"}};
};

class VideoActions : public ::testing::Test {
protected:
  // Runs once for a suite, before its first socket_side. The capturing suite calls it as well, so
  // in a run of both suites these steps happen twice in one process and have to bear that.
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::manager();
    video_rig::cameras::get();
  }
};

TEST_F(VideoActions, EachActionRunsItsHandlerStepsAndMessages) {
  // The defaults describe an established call with the own camera off and a peer of version 10, so
  // a row names only what differs. sent and calls are compared whole: a row without them demands
  // that nothing is sent or called. logged and not_logged check just the lines given. Designated
  // initializers must follow the order of the members.
  struct Case {
    const char* name;
    const char* arguments;
    const char* status = "callEstablished";  // "internal_status"
    const char* camera = "0";                // "video.camera.active"
    int32_t peer_version = 10;
    bool media_requests = false;
    names sent = {};
    names calls = {};
    std::vector<std::string> logged = {};
    std::vector<std::string> not_logged = {};
    bool null_answer = false;
  };
  // Pairs of rows show what decides. "request" with camera 1 must not log a missing consent, as it
  // gives that consent, while a bare "player_start" 1 does log it. The numbers in the
  // change_quality log lines tell presence, not value: id "2" without a side logs "id: 1, side:
  // 0". A value that is the number 1 instead of the text "1" counts as not provided.
  const Case cases[] = {
      // The peer's player: the format chosen goes back; the camera's
      // frames go only once this side agreed.
      {.name = "player_start 1 in a call",
       .arguments = R"({"action":"player_start","value":"1"})",
       .sent = {"encoder_start"},
       .logged = {"send_frames without consent: ignored"}},
      {.name = "player_start 1 ringing",
       .arguments = R"({"action":"player_start","value":"1"})",
       .status = "requestCall",
       .sent = {"encoder_start"}},
      {.name = "player_start 1 without a call",
       .arguments = R"({"action":"player_start","value":"1"})",
       .status = "idle",
       .logged = {"player_start without a call: dropped"},
       .not_logged = {"remote player"}},
      {.name = "player_start 0",
       .arguments = R"({"action":"player_start","value":"0","received":"0"})",
       .logged = {"remote player stopped"}},
      {.name = "player_start other value",
       .arguments = R"({"action":"player_start","value":"2"})",
       .not_logged = {"remote player", "player_start without a call"}},
      {.name = "encoder_stop", .arguments = R"({"action":"encoder_stop"})", .logged = {"no capture device"}},
      // A restart asks the user only in a call without own camera and
      // without an auto start.
      {.name = "encoder_restart in a call",
       .arguments = R"({"action":"encoder_restart"})",
       .calls = {k_consent_dialog}},
      {.name = "encoder_restart in a call, individual requests",
       .arguments = R"({"action":"encoder_restart"})",
       .media_requests = true},
      {.name = "encoder_restart with the camera on",
       .arguments = R"({"action":"encoder_restart"})",
       .camera = "1",
       .logged = {"talk state: callEstablished"}},
      {.name = "encoder_restart with auto_start 0",
       .arguments = R"({"action":"encoder_restart","auto_start":"0"})",
       .logged = {"talk state: callEstablished"}},
      {.name = "encoder_restart incoming",
       .arguments = R"({"action":"encoder_restart"})",
       .status = "incomingCall",
       .null_answer = true},
      {.name = "encoder_restart requesting",
       .arguments = R"({"action":"encoder_restart"})",
       .status = "requestCall",
       .sent = {"player_start"}},
      {.name = "encoder_restart idle",
       .arguments = R"({"action":"encoder_restart"})",
       .status = "idle",
       .logged = {"talk state: idle"}},
      {.name = "request_call",
       .arguments = R"({"action":"request_call"})",
       .sent = {"set_playback_codec", "player_start", "encoder_restart"}},
      {.name = "request_call auto_start 1",
       .arguments = R"({"action":"request_call","auto_start":"1"})",
       .sent = {"set_playback_codec", "player_start", "encoder_restart 1"}},
      {.name = "request_call auto_start 0",
       .arguments = R"({"action":"request_call","auto_start":"0"})",
       .sent = {"set_playback_codec", "player_start", "encoder_restart 0"}},
      {.name = "request camera 1",
       .arguments = R"({"action":"request","camera":"1"})",
       .sent = {"set_playback_codec", "player_start"},
       .not_logged = {"send_frames without consent"}},
      {.name = "request camera 0",
       .arguments = R"({"action":"request","camera":"0"})",
       .logged = {"no capture device"}},
      {.name = "request sound only", .arguments = R"({"action":"request","sound":"1"})"},
      {.name = "accept_call",
       .arguments = R"({"action":"accept_call"})",
       .sent = {"set_playback_codec", "player_start", "encoder_restart"},
       .not_logged = {"send_frames without consent"}},
      {.name = "accept_video_request, individual requests",
       .arguments = R"({"action":"accept_video_request"})",
       .media_requests = true,
       .sent = {"set_playback_codec", "player_start"}},
      {.name = "accept_video_request", .arguments = R"({"action":"accept_video_request"})"},
      {.name = "send_frames 1",
       .arguments = R"({"action":"send_frames","value":"1"})",
       .logged = {"send_frames without consent: ignored"}},
      {.name = "send_frames without value",
       .arguments = R"({"action":"send_frames"})",
       .logged = {"value for action send_frames is not provided"}},
      {.name = "encoder_start 1 in a call",
       .arguments = R"({"action":"encoder_start","value":"1"})",
       .calls = {k_consent_dialog}},
      {.name = "encoder_start 1 with the camera on",
       .arguments = R"({"action":"encoder_start","value":"1"})",
       .camera = "1"},
      {.name = "encoder_start 1 ringing",
       .arguments = R"({"action":"encoder_start","value":"1"})",
       .status = "incomingCall"},
      {.name = "encoder_start 1, individual requests",
       .arguments = R"({"action":"encoder_start","value":"1"})",
       .media_requests = true},
      {.name = "encoder_start 0",
       .arguments = R"({"action":"encoder_start","value":"0"})",
       .logged = {"no capture device"}},
      {.name = "encoder_start without value",
       .arguments = R"({"action":"encoder_start"})",
       .logged = {"value must be provided"}},
      {.name = "change_quality local",
       .arguments = R"({"action":"change_quality","id":"2","side":"1"})",
       .sent = {"set_playback_codec", "player_start"}},
      {.name = "change_quality remote",
       .arguments = R"({"action":"change_quality","id":"2","side":"0"})",
       .sent = {"encoder_stop"}},
      {.name = "change_quality without side",
       .arguments = R"({"action":"change_quality","id":"2"})",
       .logged = {"id of a codec or side is not provided (id: 1, side: 0)"}},
      {.name = "change_quality without both",
       .arguments = R"({"action":"change_quality"})",
       .logged = {"id of a codec or side is not provided (id: 0, side: 0)"}},
      {.name = "connection_down not capturing", .arguments = R"({"action":"connection_down"})"},
      {.name = "connection_up without a loss",
       .arguments = R"({"action":"connection_up","audio":"1"})",
       .calls = {R"(handler {"action":"request_call","audio":"1"})"}},
      {.name = "switch_video without value",
       .arguments = R"({"action":"switch_video","dev_id":"cam"})",
       .logged = {"value parameter is not provided for action switch_video"},
       .not_logged = {"dev_id parameter"}},
      {.name = "switch_video without dev_id",
       .arguments = R"({"action":"switch_video","value":"1"})",
       .logged = {"dev_id parameter is not provided for action switch_video"}},
      {.name = "switch_video not capturing", .arguments = R"({"action":"switch_video","value":"1","dev_id":"cam"})"},
      {.name = "end_call",
       .arguments = R"({"action":"end_call"})",
       .sent = {"encoder_stop"},
       .logged = {"no capture device", "remote player stopped"}},
      {.name = "unknown action", .arguments = R"({"action":"dance"})"},
      {.name = "no action", .arguments = R"({"value":"1"})", .logged = {"no action specified in arguments"}},
      {.name = "members that are no text",
       .arguments = R"({"action":"send_frames","value":1})",
       .logged = {"value for action send_frames is not provided"}},
  };
  // Each row gets a new socket, so consent, the chosen format or a running player cannot carry
  // over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the socket, so the flag is in place when the socket is set up and outlives
    // it.
    vexa_testing::flag_switch media_requests(k_media_requests, c.media_requests);
    socket_side side(c.peer_version);
    side.set("internal_status", c.status);
    side.set("video.camera.active", c.camera);
    // Created after the set-up, so lines logged while the socket opened and took the formats can
    // neither satisfy nor break a row.
    vexa_testing::log_catcher logs({"talk plugin - video", "video_handler"});
    const quorjson::element answer = side.act(c.arguments);
    // An action hands its arguments back unless the row expects null. Both texts below go through
    // to_javascript, so spacing in the row's JSON makes no difference.
    EXPECT_EQ(answer.is_null(), c.null_answer) << answer.to_javascript();
    if (!c.null_answer) {
      EXPECT_EQ(answer.to_javascript(), talk_fakes::json(c.arguments).to_javascript());
    }
    // "encoder_restart" carries its auto-start text, if any.
    names sent;
    // Decodes whole messages instead of using sent(), which sees names only. Nothing is filtered
    // here, so a frame packet going out would fail the row.
    for (const std::string& bytes : side.side().transport("video").sent()) {
      const talk::video_message read = talk::read_video_message(netbuf::from_string(bytes));
      std::string name = std::visit(
          [](const auto& m) -> std::string {
            using type = std::decay_t<decltype(m)>;
            // A message of unknown type carries its name as a value, the known types have it as a
            // static member; if constexpr compiles only the branch that fits the type.
            if constexpr (std::is_same_v<type, talk::unknown_video_message>) {
              return m.name;
            } else {
              return type::name;
            }
          },
          read);
      // For example, "request_call" with auto_start "1" gives "encoder_restart 1", and without
      // auto_start plain "encoder_restart", so absent and "0" stay distinct.
      if (const auto* restart = std::get_if<talk::encoder_restart_message>(&read); restart && restart->auto_start) {
        name += " " + *restart->auto_start;
      }
      sent.push_back(name);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(side.calls().calls(), c.calls);
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(talk_fakes::logged(logs, line)) << line << " in " << ::testing::PrintToString(logs.snapshot());
    }
    for (const std::string& line : c.not_logged) EXPECT_FALSE(talk_fakes::logged(logs, line)) << line;
    // Holds for every row, even for an unknown or absent action. It shows that a row expecting no
    // effect did reach the handler.
    EXPECT_TRUE(talk_fakes::logged(logs, std::string("received action: video_handler")));
  }
}

// "end_call" is telling here: under the right handler name it sends "encoder_stop" even without a
// camera, so an empty list shows that the action was not run.
TEST_F(VideoActions, AnotherHandlersActionIsOnlyLogged) {
  socket_side side;
  vexa_testing::log_catcher logs({"talk plugin - video"});
  const quorjson::element answer = side.act(R"({"action":"end_call"})", "audio_handler");
  EXPECT_EQ(answer.to_javascript(), R"({"action":"end_call"})");
  EXPECT_TRUE(talk_fakes::logged(logs, "wrong handler for action type: audio_handler"));
  EXPECT_TRUE(side.sent().empty());
}

// A handler whose camera captures for the peer: this side asked to send
// video and the peer's player asked for the built-in first row.
class VideoActionsCapturing : public VideoActions {
protected:
  // Hides the base's static function, so it has to call it. The cameras are plugged in once and
  // stay for all tests of the suite.
  static void SetUpTestSuite() {
    VideoActions::SetUpTestSuite();
    video_rig::cameras::get().plug("cam-actions", "Actions camera");
    video_rig::cameras::get().plug("cam-second", "Second camera");
  }

  // The steps build on each other: the status makes it a call, "request" with camera 1 gives this
  // side's consent, and only then is the peer's encoder_start accepted; without consent it is
  // dropped, as later tests show.
  void start_capturing(socket_side& side) {
    side.set("internal_status", "callEstablished");
    side.act(R"({"action":"request","camera":"1"})");
    side.deliver(talk::write_message(talk::encoder_start_message{talk::default_video_formats().front()}));
    // Every poll ticks the cameras itself and settles, so that a capture which starts late still
    // gets a frame to send.
    ASSERT_TRUE(video_rig::wait_until([&] {
      video_rig::cameras::get().tick();
      side.settle();
      return side.video_packets() > 0;
    })) << "the camera's frames reach the peer";
    // Removes the "set_playback_codec" and "player_start" of the request along with the first
    // frames, so the tests can compare what their own action sends.
    side.clear_sent();
  }

  // Whether frames still go to the peer after a few more ticks.
  bool frames_go(socket_side& side) {
    // Forgets earlier packets, so only frames from the three ticks below count. Control messages
    // go too, so a test has to check sent() before it calls this.
    side.clear_sent();
    for (int tick = 0; tick < 3; ++tick) {
      video_rig::cameras::get().tick();
      side.settle();
    }
    return side.video_packets() > 0;
  }

  // As a member it is on before the test body runs and outlasts the socket_side objects local to
  // that body.
  vexa_testing::flag_switch enumerate_{k_enumerate, true};
};

// Frames stop only if both hold: the peer is of version 9 and received is "0". Changing either
// one, to version 10 or to received "1", keeps them going.
TEST_F(VideoActionsCapturing, StoppingThePeersPlayerStopsOldPeersFramesOnly) {
  struct Case {
    int32_t peer_version;
    const char* received;
    bool frames;
  };
  for (const Case& c : {Case{9, "0", false}, Case{10, "0", true}, Case{9, "1", true}}) {
    SCOPED_TRACE(::testing::Message() << "version " << c.peer_version << " received " << c.received);
    socket_side side(c.peer_version);
    start_capturing(side);
    side.act(std::string(R"({"action":"player_start","value":"0","received":")") + c.received + "\"}");
    EXPECT_EQ(frames_go(side), c.frames);
  }
}

// Pausing keeps the consent: "send_frames" 1 brings the frames back without a new request, unlike
// after "end_call" or after the camera was turned off.
TEST_F(VideoActionsCapturing, SendFramesSwitchesTheFramesToThePeer) {
  socket_side side;
  start_capturing(side);
  side.act(R"({"action":"send_frames","value":"0"})");
  EXPECT_FALSE(frames_go(side));
  side.act(R"({"action":"send_frames","value":"1"})");
  EXPECT_TRUE(frames_go(side));
}

// The loss while capturing is remembered until the next "connection_up", which adds "video":"1" to
// the call request; the audio member is passed on from the action's own arguments. The second
// "connection_up" has neither, so its request is bare.
TEST_F(VideoActionsCapturing, ALostConnectionStopsTheCallAndAsksForVideoAgainWhenItIsBack) {
  socket_side side;
  start_capturing(side);
  side.act(R"({"action":"connection_down"})");
  EXPECT_EQ(side.sent(), (names{"player_stop", "encoder_stop"}));
  EXPECT_FALSE(frames_go(side));
  side.act(R"({"action":"connection_up","audio":"1"})");
  side.act(R"({"action":"connection_up"})");
  // The notes are not cleared in between, so both requests appear in order.
  EXPECT_EQ(side.calls().calls(), (names{R"(handler {"action":"request_call","audio":"1","video":"1"})",
                                         R"(handler {"action":"request_call"})"}))
      << "the loss is asked about once";
}

TEST_F(VideoActionsCapturing, AnEndedCallNeedsThisSidesWordForTheNextCamera) {
  socket_side side;
  start_capturing(side);
  side.act(R"({"action":"end_call"})");
  // The table's "end_call" without a capture sends "encoder_stop" alone; the "player_stop" in
  // front comes from the running camera.
  EXPECT_EQ(side.sent(), (names{"player_stop", "encoder_stop"}));
  vexa_testing::log_catcher logs({"talk plugin - video"});
  // The peer asks again without this side agreeing: the camera stays off.
  side.deliver(talk::write_message(talk::encoder_start_message{talk::default_video_formats().front()}));
  // Checked before frames_go, so the line belongs to the delivered message and not to later ticks.
  EXPECT_TRUE(talk_fakes::logged(logs, "encoder_start without consent: dropped"));
  EXPECT_FALSE(frames_go(side));
  side.act(R"({"action":"send_frames","value":"1"})");
  EXPECT_TRUE(talk_fakes::logged(logs, "send_frames without consent: ignored"));
}

TEST_F(VideoActionsCapturing, TurningTheCameraOffWithdrawsTheConsent) {
  socket_side side;
  start_capturing(side);
  side.act(R"({"action":"request","camera":"0"})");
  // Only the own camera's side of the call ends: there is no "encoder_stop", which "end_call" does
  // send.
  EXPECT_EQ(side.sent(), names{"player_stop"});
  vexa_testing::log_catcher logs({"talk plugin - video"});
  // The same message started the capture in start_capturing, so the withdrawn consent is what
  // makes the difference.
  side.deliver(talk::write_message(talk::encoder_start_message{talk::default_video_formats().front()}));
  EXPECT_TRUE(talk_fakes::logged(logs, "encoder_start without consent: dropped"));
  EXPECT_FALSE(frames_go(side));
}

// The new camera is stored as the preferred one, then the old capture ends with "player_stop", and
// "set_playback_codec" and "player_start" follow as for a fresh request with camera 1. Without a
// running capture the table's row expects the same action to send nothing.
TEST_F(VideoActionsCapturing, SwitchingTheCameraWhileCapturingAsksThePeerAgain) {
  socket_side side;
  start_capturing(side);
  side.act(R"({"action":"switch_video","value":"1","dev_id":"cam-second"})");
  EXPECT_EQ(talk::video_settings::instance()->get_preferred_video_capture_device(&side.side().program())->id,
            "cam-second");
  EXPECT_EQ(side.sent(), (names{"player_stop", "set_playback_codec", "player_start"}));
}

}  // namespace
