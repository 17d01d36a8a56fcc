#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "talk/audio_socket.h"
#include "talk/executors.h"
#include "talk/peer_messages.h"
#include "talk/plugin_info.h"
#include "talk/settings.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "handler_notes.h"
#include "log_lines.h"
#include "talk_fakes.h"
#include "two_sides.h"
#include "virtual_audio.h"

// Two sessions' audio sockets on the two-side fixture and the virtual
// sound server: their start and stop, the capability exchange, what goes
// to the engine and what to the message handler, the streams a call
// starts and stops on both sides, the peers' older versions and flags, the
// call time-out and the auto start.

namespace {

const char* const k_media_requests = "2021-02-10 QUORLUMVAR-5674 talk plugin add support for individual media requests";
const char* const k_unmute_on_end = "2021-04-01 QUORLUMVAR-5730 talk plugin unmute microphone when call ends";
const char* const k_recipient_cancel = "2022-03-31 QUORLUMVAR-5992 fix cancelling of a call from the recipients side";

std::string key(two_sides::side& side, const std::string& name) {
  const quorjson::element value = side.node("talk").get(name);
  if (const std::string* text = value.c_string()) return *text;
  return value.is_null() ? "" : value.to_javascript();
}

bool reads(two_sides::side& side, const std::string& name, const std::string& value) {
  return vexa_testing::eventually([&] { return key(side, name) == value; });
}

// Waits until the audio work executor ran what it held.
void settle() { vexa::start_call(talk::get_executor(talk::audio_work), [] { return 0; }).sync(); }

// The names of the control messages a side sent, oldest first, with the
// bool that follows each name ("player_start T"); media packets left out.
std::vector<std::string> messages(two_sides::side& side) {
  std::vector<std::string> names;
  for (const std::string& bytes : side.transport("audio").sent()) {
    netbuf packet = netbuf::from_string(bytes);
    if (talk::take_media_tag(packet)) continue;
    std::string name = talk::take_message_name(packet);
    if (name != "init" && !packet.empty()) name += talk::read_switch(packet) ? " T" : " F";
    names.push_back(name);
  }
  return names;
}

quorjson::element json(const std::string& text) { return talk_fakes::json(text); }

void act(two_sides::side& side, const std::string& arguments) {
  dynamic_cast<talk::sink&>(side.socket("audio")).handle("audio_handler", json(arguments));
  settle();
}

class talk_audio_socket : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::audio();
    talk_fakes::manager();
  }
  void SetUp() override { sides.add("audio", &talk::create_audio_session); }
  // Links both sockets with the given peer versions and waits until each
  // read the other's "init".
  void connect(int32_t desk_sees = -1, int32_t client_sees = -1) {
    ASSERT_TRUE(sides.connect("audio", client_sees, desk_sees));
    ASSERT_TRUE(vexa_testing::eventually([&] { return !key(sides.desk, "audio.remote").empty(); }));
    ASSERT_TRUE(vexa_testing::eventually([&] { return !key(sides.client, "audio.remote").empty(); }));
    settle();
  }

  two_sides::pair sides;
};

TEST_F(talk_audio_socket, a_linked_socket_tells_its_capabilities_and_a_stopped_one_withdraws_them) {
  const int32_t sockets = talk::audio_counters::socket;
  connect();
  for (two_sides::side* side : {&sides.desk, &sides.client}) {
    SCOPED_TRACE(side == &sides.desk ? "desk" : "client");
    EXPECT_EQ(key(*side, "audio.remote_version"), "11");
    EXPECT_EQ(key(*side, "audio.socket_created"), "1");
    EXPECT_EQ(key(*side, "audio.active"), R"({"computer":0,"voip":0})");
    const std::string speakers = std::to_string(talk::settings::instance()->audio_device_count(1));
    // The state tree keeps the dotted names as paths.
    EXPECT_EQ(key(*side, "audio.local"), R"({"capture":{"computer":0},"playback":{"computer":1,"count":)" + speakers + "}}");
    EXPECT_EQ(key(*side, "audio.remote"), key(*side, "audio.local"));
    EXPECT_EQ(messages(*side), std::vector<std::string>{"init"});
  }
  EXPECT_EQ(talk::audio_counters::socket, sockets + 2);
  for (int stop = 0; stop < 2; ++stop) {
    SCOPED_TRACE(stop == 0 ? "first stop" : "second stop");
    sides.desk.stop("audio");
    EXPECT_EQ(key(sides.desk, "audio.socket_created"), "0");
    EXPECT_EQ(key(sides.desk, "audio.remote"), "");
  }
}

TEST_F(talk_audio_socket, a_stopped_socket_is_let_go_whether_or_not_the_peer_sent_its_init) {
  struct Case {
    const char* name;
    bool peer_init;
  };
  const Case cases[] = {{"the peer sent its init", true}, {"the peer never did", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t sockets = talk::audio_counters::socket;
    {
      two_sides::side side(false);
      side.add("audio", &talk::create_audio_session);
      ASSERT_TRUE(side.open_socket("audio", talk::k_audio_version));
      side.start("audio");
      // Its own "init" went: the start waits for the peer's now.
      ASSERT_TRUE(side.transport("audio").wait_sent(1));
      settle();
      if (c.peer_init) {
        netbuf init = talk::init_message(talk::audio_capabilities());
        side.socket("audio").received(init.get_ptr());
        ASSERT_TRUE(vexa_testing::eventually([&] { return !key(side, "audio.remote").empty(); }));
      }
      side.stop("audio");
      settle();
    }
    EXPECT_TRUE(vexa_testing::eventually([&] { return talk::audio_counters::socket == sockets; }))
        << talk::audio_counters::socket - sockets << " socket(s) left";
  }
}

TEST_F(talk_audio_socket, a_peer_version_below_one_is_recorded_but_refused) {
  struct Case {
    int32_t version;
    bool linked;
  };
  const Case cases[] = {{0, false}, {-3, false}, {1, true}, {12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    two_sides::side side(false);
    side.add("audio", &talk::create_audio_session);
    EXPECT_EQ(side.plugin("audio").remote_version(c.version), c.linked);
    EXPECT_EQ(key(side, "audio.remote_version"), std::to_string(c.version));
  }
}

TEST_F(talk_audio_socket, a_buffer_ending_in_the_tag_is_media_and_anything_else_a_message) {
  connect();
  vexa_testing::log_catcher logs;
  struct Case {
    const char* name;
    std::string bytes;
    bool message;  // else media
  };
  const std::string tag("audio\x05\x01", 7);
  const Case cases[] = {
      {"the bare tag", tag, true},
      {"one byte and the tag", "T" + tag, false},
      {"a bad bool byte", std::string("Q") + talk::bare_message("player_start").to_string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.lines.clear();
    sides.desk.socket("audio").received(netbuf::from_string(c.bytes).get_ptr());
    settle();
    vexa::start_call(talk_fakes::audio().system->worker(), [] { return 0; }).sync();
    EXPECT_EQ(talk_fakes::logged(logs, "received: "), c.message);
  }
  EXPECT_TRUE(talk_fakes::logged(logs, "error: error parsing packet")) << "the bad bool is logged and dropped";
  EXPECT_EQ(key(sides.desk, "audio.socket_created"), "1") << "the socket stays up";
}

TEST_F(talk_audio_socket, a_call_starts_both_streams_on_both_sides_and_end_call_stops_them) {
  connect();
  talk_fakes::noted_handlers desk_calls(sides.desk.node("talk"));
  talk_fakes::noted_handlers client_calls(sides.client.node("talk"));
  act(sides.desk, R"({"action":"request_call"})");
  EXPECT_EQ(key(sides.desk, "audio.playback"), "voip");
  EXPECT_TRUE(client_calls->wait_for(R"(audio_event {"action":"encoder_start","received":"1","value":"1"})"));
  act(sides.client, R"({"action":"accept_call"})");
  EXPECT_EQ(key(sides.client, "audio.capture"), "voip");
  EXPECT_EQ(key(sides.client, "audio.playback"), "voip");
  EXPECT_EQ(messages(sides.client), (std::vector<std::string>{"init", "player_start T", "encoder_start T"}));
  EXPECT_TRUE(desk_calls->wait_for(R"(audio_event {"action":"player_start","received":"1","value":"1"})"));
  EXPECT_TRUE(desk_calls->wait_for(R"(video_handler {"action":"send_frames","value":"1"})"));
  act(sides.desk, R"({"action":"player_start","value":"1","currentState":"callEstablished"})");
  EXPECT_EQ(key(sides.desk, "audio.capture"), "voip");
  EXPECT_EQ(key(sides.desk, "audio.active"), R"({"computer":0,"voip":1})");

  // Each side's microphone now reaches the other side as media packets.
  const size_t before = sides.client.transport("audio").count();
  ASSERT_TRUE(vexa_testing::eventually([&] {
    talk_fakes::audio().run_period();
    return sides.client.transport("audio").count() > before + 2;
  }));

  act(sides.desk, R"({"action":"end_call"})");
  EXPECT_EQ(key(sides.desk, "audio.capture"), "");
  EXPECT_EQ(key(sides.desk, "audio.playback"), "");
  EXPECT_TRUE(reads(sides.client, "audio.active", R"({"computer":0,"voip":0})"));
  EXPECT_TRUE(client_calls->wait_for(R"(audio_event {"action":"player_start","received":"1","value":"0"})"));
  EXPECT_TRUE(reads(sides.client, "audio.muted", "0"));
}

TEST_F(talk_audio_socket, older_peers_and_the_flags_change_what_a_stop_tells) {
  struct Case {
    const char* name;
    int32_t peer;  // as both sides see each other
    bool media_requests;
    bool recipient_cancel;
    const char* action;
    std::vector<std::string> desk_sends;  // after "init"
  };
  const Case cases[] = {
      {"end_call without a stream, 5992 on", 11, false, true, R"({"action":"end_call"})", {"encoder_stop T"}},
      {"end_call without a stream, 5992 off", 11, false, false, R"({"action":"end_call"})", {}},
      {"end_call received, 5992 on", 11, false, true, R"({"action":"end_call","received":"1"})", {}},
      {"request_call to a version-9 peer", 9, false, false, R"({"action":"request_call"})", {"encoder_start T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch media(k_media_requests, c.media_requests);
    const vexa_testing::flag_switch cancel(k_recipient_cancel, c.recipient_cancel);
    two_sides::pair pair;
    pair.add("audio", &talk::create_audio_session);
    ASSERT_TRUE(pair.connect("audio", c.peer, c.peer));
    ASSERT_TRUE(vexa_testing::eventually([&] { return !key(pair.desk, "audio.remote").empty(); }));
    settle();
    act(pair.desk, c.action);
    std::vector<std::string> expected{"init"};
    expected.insert(expected.end(), c.desk_sends.begin(), c.desk_sends.end());
    EXPECT_EQ(messages(pair.desk), expected);
  }
}

TEST_F(talk_audio_socket, end_call_unmutes_the_microphone_only_with_5730) {
  connect();
  for (const bool unmute : {false, true}) {
    SCOPED_TRACE(unmute ? "5730 on" : "5730 off");
    const vexa_testing::flag_switch flag(k_unmute_on_end, unmute);
    act(sides.desk, R"({"action":"request","sound":"0"})");
    EXPECT_EQ(key(sides.desk, "audio.muted"), "1");
    act(sides.desk, R"({"action":"end_call"})");
    EXPECT_EQ(key(sides.desk, "audio.muted"), unmute ? "0" : "1");
  }
  act(sides.desk, R"({"action":"request","sound":"1"})");
  EXPECT_EQ(key(sides.desk, "audio.muted"), "0");
}

TEST_F(talk_audio_socket, a_capture_before_the_peers_init_is_refused) {
  sides.client.transport("audio").hold();
  ASSERT_TRUE(sides.connect("audio"));
  ASSERT_TRUE(vexa_testing::eventually([&] { return sides.client.transport("audio").count() == 1; }));
  vexa_testing::log_catcher logs;
  act(sides.desk, R"({"action":"accept_call"})");
  EXPECT_EQ(key(sides.desk, "audio.capture"), "");
  EXPECT_TRUE(talk_fakes::logged(logs, "remote cannot playback"));
  sides.client.transport("audio").release_held();
  EXPECT_TRUE(vexa_testing::eventually([&] { return !key(sides.desk, "audio.remote").empty(); }));
}

TEST_F(talk_audio_socket, a_second_init_is_logged_as_already_set) {
  connect();
  vexa_testing::log_catcher logs;
  talk::audio_capabilities caps;
  caps.playback_count = 1;
  sides.desk.socket("audio").received(talk::init_message(caps).get_ptr());
  settle();
  EXPECT_TRUE(talk_fakes::logged(logs, "error: fut already set"));
}

TEST_F(talk_audio_socket, the_time_out_says_the_caller_started_the_call_whichever_side_it_is) {
  connect();
  struct Case {
    bool client;
    const char* state;
    const char* started;
  };
  const Case cases[] = {{false, "requestCall", "1"}, {false, "incomingCall", "0"}, {true, "requestCall", "1"},
                        {true, "incomingCall", "0"}};
  vexa_testing::manual_clock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client ? "client " : "desk ") + c.state);
    two_sides::side& side = sides.of(c.client);
    talk_fakes::noted_handlers calls(side.node("talk"));
    act(side, std::string(R"({"action":"toggle_ringtone","value":"1","currentState":")") + c.state + "\"}");
    clock.advance(40000);
    EXPECT_TRUE(calls->wait_for(std::string(R"(handler {"action":"timeout","localUserStarted":")") + c.started + "\"}"));
    act(side, R"({"action":"end_call"})");
  }
}

TEST_F(talk_audio_socket, the_call_times_out_after_40_s_of_ringing_once_armed) {
  connect();
  talk_fakes::noted_handlers desk_calls(sides.desk.node("talk"));
  vexa_testing::manual_clock clock;
  act(sides.desk, R"({"action":"toggle_ringtone","value":"1","currentState":"requestCall"})");
  act(sides.desk, R"({"action":"toggle_ringtone","value":"1","currentState":"requestCall"})");
  clock.advance(39999);
  settle();
  EXPECT_TRUE(desk_calls->calls().empty());
  clock.advance(1);
  EXPECT_TRUE(desk_calls->wait_for(R"(handler {"action":"timeout","localUserStarted":"1"})"));
  settle();
  clock.advance(40000);
  settle();
  EXPECT_EQ(desk_calls->calls().size(), 1u) << "armed once, and disarmed by its own firing";

  desk_calls->clear();
  act(sides.desk, R"({"action":"toggle_ringtone","value":"1","currentState":"incomingCall"})");
  act(sides.desk, R"({"action":"toggle_ringtone","value":"0","currentState":"incomingCall"})");
  clock.advance(40000);
  settle();
  EXPECT_TRUE(desk_calls->calls().empty()) << "disarmed";
  act(sides.desk, R"({"action":"end_call"})");
}

TEST_F(talk_audio_socket, the_auto_start_follows_the_sessions_on_connect_request) {
  struct Case {
    const char* name;
    const char* audio;  // "app_on.connect.audio"; empty: none
    const char* video;
    const char* handler_call;  // empty: none
  };
  const Case cases[] = {
      {"audio stream", R"({"stream":"1"})", "", R"(handler {"action":"request_call","audio":"1","auto_start":"1"})"},
      {"video only", "", R"({"stream":"1"})",
       R"(handler {"action":"request_call","audio":"1","auto_start":"1","video":"1"})"},
      {"remote sound", R"({"remote_sound":"true"})", "", ""},
      {"nothing", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    two_sides::pair pair;
    if (*c.audio) plugin::state_set(pair.client.root(), "app_on.connect.audio", json(c.audio));
    if (*c.video) plugin::state_set(pair.client.root(), "app_on.connect.video", json(c.video));
    talk_fakes::noted_handlers calls(pair.client.node("talk"));
    pair.add("audio", &talk::create_audio_session);
    EXPECT_EQ(pair.client.socket_enabled("audio"), false);
    ASSERT_TRUE(pair.connect("audio"));
    ASSERT_TRUE(vexa_testing::eventually([&] { return !key(pair.client, "audio.remote").empty(); }));
    settle();
    settle();
    std::vector<std::string> expected;
    if (*c.handler_call) expected.push_back(c.handler_call);
    EXPECT_EQ(calls->calls(), expected);
    // Computer sound cannot be captured here.
    EXPECT_EQ(key(pair.client, "audio.capture"), "");
  }
}

}  // namespace
