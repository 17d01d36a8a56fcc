#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talk/call_control.h"
#include "talk/media_dispatch.h"
#include "talk/talk_manager.h"
#include "talk/talk_session.h"
#include "talk_fakes.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "two_sides.h"

// A session's call control: each action moves the call's state by its
// rules, publishes it, asks for the ring tone, writes the chat's "Call
// ended" lines and hands the action on to the audio and video plug-ins.

namespace {

using talk_fakes::json;
using talk_fakes::recording_sink;

constexpr char k_media_requests[] = "2021-02-10 QUORLUMVAR-5674 talk plugin add support for individual media requests";
constexpr char k_recipient_cancel[] = "2022-03-31 QUORLUMVAR-5992 fix cancelling of a call from the recipients side";

// One session with its talk plug-in, whose media plug-ins are two sinks
// that note, in one log, what the call control hands them.
struct call_side {
  explicit call_side(int32_t peer_version = 10) {
    talk_fakes::manager();
    // The user allowed the camera, so that calls that ask for it reach the
    // video plug-in.
    talk::set_camera_access([] {
      vexa::fut<bool> granted;
      granted.set(true);
      return granted;
    });
    side.add("talk", talk::create_session);
    side.plugin("talk").remote_version(peer_version);
    for (const char* name : {"audio_handler", "video_handler"}) {
      talk::manage(&side.program(), name, vexa_abi::refc_obj<talk::sink>(new recording_sink(calls)), true);
    }
    talk_fakes::settle_queue();
  }
  ~call_side() {
    side.end_plugins();
    talk_fakes::quiesce();
    talk::set_camera_access({});
  }

  // Calls one of the call control's names and waits until what it handed
  // on has arrived.
  quorjson::element act(const std::string& callback, const std::string& value) {
    const vexa::fut<quorjson::element> done = side.root().call("talk." + callback, json(value), false);
    EXPECT_TRUE(done.wait(30000, true));
    talk_fakes::settle_queue();
    if (done.exception()) {
      ADD_FAILURE() << done.exception()->description();
      return {};
    }
    return done.get();
  }
  std::string status() { return side.node("talk").get("internal_status").to_javascript(); }
  std::string text(const std::string& key) { return side.node("talk").get(key).to_javascript(); }
  // Brings the call into state (its name), from idle.
  void reach(const std::string& state) {
    if (state == "requestCall" || state == "callDeclined") act("handler", R"({"action":"request_call","audio":"1"})");
    if (state == "callDeclined") act("audio_event", R"({"action":"player_start","value":"0","received":"1"})");
    if (state == "incomingCall" || state == "callEstablished" || state == "connectionLost") {
      act("audio_event", R"({"action":"encoder_start","value":"1","received":"1"})");
    }
    if (state == "callEstablished" || state == "connectionLost") {
      act("handler", R"({"action":"accept_call","type":"audio"})");
    }
    if (state == "connectionLost") act("handler", R"({"action":"connection_down"})");
    EXPECT_EQ(status(), "\"" + state + "\"");
    calls.clear();
  }

  recording_sink::log calls;
  two_sides::side side{false};
};

const std::string k_ring_on_request = R"(audio_handler {"action":"toggle_ringtone","currentState":"requestCall","value":"1"})";
std::string ring_off(const std::string& state) {
  return R"(audio_handler {"action":"toggle_ringtone","currentState":")" + state + R"(","value":"0"})";
}

std::vector<std::string> of_handler(const std::vector<std::string>& calls, const std::string& handler) {
  std::vector<std::string> picked;
  for (const std::string& call : calls) {
    if (call.rfind(handler, 0) == 0) picked.push_back(call);
  }
  return picked;
}

TEST(call_control, each_action_moves_the_call_by_its_rules_and_hands_it_on) {
  struct Case {
    const char* old_state;
    const char* callback;
    const char* value;
    bool media_requests;  // flag 5674
    bool recipient_cancel;  // flag 5992
    const char* new_state;
    std::vector<std::string> calls;  // in order, "HANDLER JSON"
    std::vector<std::string> chat;
  };
  const std::string end_both_a = R"(audio_handler {"action":"end_call"})";
  const std::string end_both_v = R"(video_handler {"action":"end_call"})";
  const Case cases[] = {
      {"", "handler", R"({"action":"request_call","audio":"1"})", false, false, "requestCall",
       {k_ring_on_request, R"(audio_handler {"action":"request_call","audio":"1"})"}, {}},
      {"", "handler", R"({"action":"request_call","audio":"1","video":"1"})", false, false, "requestCall",
       {k_ring_on_request, R"(audio_handler {"action":"request_call","audio":"1","video":"1"})",
        R"(video_handler {"action":"request_call","audio":"1","video":"1"})"},
       {}},
      {"", "audio_event", R"({"action":"encoder_start","value":"1","received":"1"})", false, false, "incomingCall",
       {R"(audio_handler {"action":"toggle_ringtone","currentState":"incomingCall","value":"1"})",
        R"(audio_handler {"action":"encoder_start","received":"1","value":"1"})"},
       {}},
      {"", "audio_event", R"({"action":"encoder_start","value":"0","received":"1"})", false, false, "",
       {R"(audio_handler {"action":"encoder_start","received":"1","value":"0"})", end_both_v}, {}},
      {"", "audio_event", R"({"action":"player_start","value":"1","received":"1"})", true, false, "callEstablished",
       {R"(audio_handler {"action":"player_start","currentState":"callEstablished","value":"1"})"}, {}},
      {"requestCall", "audio_event", R"({"action":"player_start","value":"0","received":"1"})", false, false,
       "callDeclined",
       {ring_off("callDeclined"), R"(audio_handler {"action":"player_start","currentState":"callDeclined","value":"0"})",
        end_both_v},
       {}},
      {"requestCall", "audio_event", R"({"action":"player_start","value":"1","received":"1"})", false, false,
       "callEstablished",
       {ring_off("callEstablished"),
        R"(audio_handler {"action":"player_start","currentState":"callEstablished","value":"1"})"},
       {}},
      {"requestCall", "handler", R"({"action":"decline_call"})", false, false, "", {ring_off("")}, {}},
      {"requestCall", "handler", R"({"action":"end_call","received":"1"})", false, false, "",
       {ring_off(""), R"(audio_handler {"action":"end_call","received":"1"})",
        R"(video_handler {"action":"end_call","received":"1"})"},
       {}},
      {"requestCall", "handler", R"({"action":"end_call","received":"1"})", false, true, "callDeclined",
       {ring_off("callDeclined"), R"(audio_handler {"action":"end_call","received":"1"})",
        R"(video_handler {"action":"end_call","received":"1"})"},
       {}},
      {"requestCall", "handler", R"({"action":"timeout","localUserStarted":"1"})", false, false, "",
       {end_both_a, end_both_v}, {"text=[output=html]Call ended - no answer translate=true"}},
      {"incomingCall", "handler", R"({"action":"timeout","localUserStarted":"0"})", false, false, "",
       {end_both_a, end_both_v}, {}},
      {"incomingCall", "handler", R"({"action":"accept_call","type":"audio"})", false, false, "callEstablished",
       {ring_off("callEstablished"), R"(audio_handler {"action":"accept_call","type":"audio"})"}, {}},
      // An accept goes to the medium its type names: the video side tells
      // the audio side too, and one that names none reaches neither.
      {"incomingCall", "handler", R"({"action":"accept_call","type":"video"})", false, false, "callEstablished",
       {ring_off("callEstablished"), R"(video_handler {"action":"accept_call","type":"video"})",
        R"(audio_handler {"action":"accept_call","currentState":"callEstablished","notify":"1","value":""})"},
       {}},
      {"incomingCall", "handler", R"({"action":"accept_call"})", false, false, "callEstablished",
       {ring_off("callEstablished")}, {}},
      {"incomingCall", "handler", R"({"action":"end_call"})", false, false, "", {ring_off(""), end_both_a, end_both_v},
       {}},
      {"incomingCall", "audio_event", R"({"action":"encoder_stop","value":"0"})", true, false, "",
       {ring_off(""), R"(audio_handler {"action":"encoder_stop","value":"0"})", end_both_v}, {}},
      {"incomingCall", "video_event", R"({"action":"encoder_start","value":"0"})", false, false, "incomingCall",
       {R"(video_handler {"action":"encoder_start","value":"0"})"}, {}},
      {"callDeclined", "handler", R"({"action":"request_call","audio":"1"})", false, false, "requestCall",
       {k_ring_on_request, R"(audio_handler {"action":"request_call","audio":"1"})"}, {}},
      {"callEstablished", "handler", R"({"action":"end_call"})", false, false, "", {end_both_a, end_both_v},
       {"text=[output=html]Call ended translate=true"}},
      {"callEstablished", "handler", R"({"action":"end_call","received":"1"})", false, true, "",
       {R"(audio_handler {"action":"end_call","received":"1"})", R"(video_handler {"action":"end_call","received":"1"})"},
       {}},
      {"callEstablished", "handler", R"({"action":"timeout","localUserStarted":"1"})", false, false,
       "callEstablished", {}, {}},
      {"callEstablished", "audio_event", R"({"action":"player_start","value":"0","received":"1"})", false, false, "",
       {R"(audio_handler {"action":"player_start","currentState":"","value":"0"})", end_both_v}, {}},
      {"callEstablished", "handler", R"({"action":"connection_down"})", false, false, "connectionLost",
       {R"(audio_handler {"action":"connection_down"})", R"(video_handler {"action":"connection_down"})"}, {}},
      {"callEstablished", "handler", R"({"action":"request","sound":"0"})", false, false, "callEstablished",
       {R"(audio_handler {"action":"request","sound":"0"})"}, {}},
      {"callEstablished", "handler", R"({"action":"request","camera":"1","sound":"1"})", false, false,
       "callEstablished",
       {R"(video_handler {"action":"request","camera":"1","sound":"1"})",
        R"(audio_handler {"action":"request","camera":"1","sound":"1"})"},
       {}},
      {"callEstablished", "handler", R"({"action":"switch_video"})", false, false, "callEstablished", {}, {}},
      {"callEstablished", "handler", R"({"action":"switch_video","value":"1"})", false, false, "callEstablished",
       {R"(video_handler {"action":"switch_video","value":"1"})"}, {}},
      {"", "handler", R"({"action":"connection_down"})", false, false, "", {}, {}},
      {"connectionLost", "handler", R"({"action":"connection_up"})", false, false, "",
       {R"(audio_handler {"action":"connection_up"})"}, {}},
      {"connectionLost", "handler", R"({"action":"request_call","audio":"1"})", false, false, "requestCall",
       {R"(audio_handler {"action":"request_call","audio":"1"})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old_state) + " " + c.callback + " " + c.value + (c.media_requests ? " 5674" : "") +
                 (c.recipient_cancel ? " 5992" : ""));
    const vexa_testing::flag_switch media(k_media_requests, c.media_requests);
    const vexa_testing::flag_switch cancel(k_recipient_cancel, c.recipient_cancel);
    call_side talk;
    if (*c.old_state) talk.reach(c.old_state);
    const size_t chat_before = talk.side.chat().size();
    EXPECT_TRUE(talk.act(c.callback, c.value).is_null());
    EXPECT_EQ(talk.status(), std::string("\"") + c.new_state + "\"");
    // Each medium takes its calls in order; the two media go their own ways.
    for (const char* handler : {"audio_handler ", "video_handler "}) {
      SCOPED_TRACE(handler);
      EXPECT_EQ(of_handler(talk.calls.snapshot(), handler), of_handler(c.calls, handler));
    }
    const std::vector<std::string> chat = talk.side.chat();
    EXPECT_EQ(std::vector<std::string>(chat.begin() + static_cast<long>(chat_before), chat.end()), c.chat);
  }
}

TEST(call_control, an_action_it_cannot_read_is_logged_and_changes_nothing) {
  struct Case {
    const char* callback;
    const char* value;
    const char* log;
  };
  const Case cases[] = {
      {"handler", R"("request_call")", "Talk plugin: unspecified action for handler"},
      {"audio_event", R"({"value":"1"})", "Talk plugin: unspecified action for audio_event"},
      {"handler", R"({"action":1})", "Talk plugin: unspecified action for handler"},
      {"handler", R"({"action":"switch_video"})", "Talk plugin: you need to provide value for action switch_video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    call_side talk;
    talk.reach("requestCall");
    vexa_testing::log_catcher log({"Talk plugin: unspecified", "Talk plugin: you need"});
    talk.act(c.callback, c.value);
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{c.log});
    EXPECT_EQ(talk.status(), R"("requestCall")");
    EXPECT_TRUE(talk.calls.snapshot().empty());
  }
}

TEST(call_control, timestamp_counts_the_milliseconds_of_the_established_call) {
  vexa_testing::manual_clock clock;
  call_side talk;
  EXPECT_EQ(talk.act("timestamp", "{}").to_javascript(), "0");
  talk.reach("callEstablished");
  clock.advance(42000);
  EXPECT_EQ(talk.act("timestamp", "{}").to_javascript(), "42000");
  talk.act("handler", R"({"action":"end_call"})");
  EXPECT_EQ(talk.act("timestamp", "{}").to_javascript(), "0");
}

TEST(call_control, an_older_peers_media_start_marks_its_request_pending) {
  const vexa_testing::flag_switch media(k_media_requests, true);
  struct Case {
    int32_t peer_version;
    const char* pending;
  };
  const Case cases[] = {{9, R"("1")"}, {10, R"("0")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_version);
    call_side talk(c.peer_version);
    talk.reach("requestCall");
    EXPECT_EQ(talk.text("audio.request_pending"), R"("0")") << "a call from idle clears both";
    EXPECT_EQ(talk.text("video.request_pending"), R"("0")");
    talk.act("audio_event", R"({"action":"encoder_start","value":"1","received":"1"})");
    EXPECT_EQ(talk.text("audio.request_pending"), c.pending);
    talk.act("video_event", R"({"action":"encoder_restart","value":"1"})");
    EXPECT_EQ(talk.text("video.request_pending"), c.pending);
  }
}

// With individual media requests an established call ends once its last
// medium stopped: not before some medium was seen, and not on the first
// change after a switch of the video.
TEST(call_control, the_media_watch_ends_a_call_whose_media_all_stopped) {
  const vexa_testing::flag_switch media(k_media_requests, true);
  call_side talk;
  talk.reach("callEstablished");
  const auto set = [&](const char* key, const char* value) {
    plugin::state_set(talk.side.node("talk"), key, json(value));
  };
  const auto ended = [&] { return talk.status() == R"("")"; };
  // Nothing was active yet: a change without media leaves the call.
  set("video.request", R"("0")");
  talk.act("timestamp", "{}");
  EXPECT_FALSE(ended());
  set("audio.capture", R"("mic")");
  talk.act("timestamp", "{}");
  talk.act("handler", R"({"action":"switch_video","value":"1"})");
  set("audio.capture", R"("")");
  talk.act("timestamp", "{}");
  EXPECT_FALSE(ended()) << "the first change after the switch";
  set("video.request", R"("")");
  EXPECT_TRUE(two_sides::eventually([&] {
    talk_fakes::settle_queue();
    return ended();
  }));
  EXPECT_EQ(talk.side.chat().back(), "text=[output=html]Call ended translate=true");
}

}  // namespace
