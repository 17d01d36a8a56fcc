#include "talk/video_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talk/plugin_info.h"
#include "talk/video_codec_table.h"
#include "talk/video_messages.h"
#include "talk/video_test.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "handler_notes.h"
#include "log_lines.h"
#include "talk_fakes.h"
#include "two_sides.h"
#include "video_rig.h"

// The video plug-in's session and socket on real session programs: the
// version exchange and counters, the socket's making, start and stop, the
// peer's messages it turns into handler calls or "video_event" calls, and
// the recording's "rec.init".

namespace {

std::string text(two_sides::side& side, const std::string& key) {
  quorjson::element value;
  if (!side.node("talk").try_get(key, value)) return "";
  if (const std::string* found = value.c_string()) return *found;
  return value.is_null() ? "" : value.to_javascript();
}

void deliver(two_sides::side& side, const netbuf& message) {
  netbuf copy = message;
  side.socket("video").received(copy.get_ptr());
}

// The sink registered as the session's "video_handler", none when none is.
talk::sink* registered_sink(two_sides::side& side) {
  const std::string key = talk::session_path(side.program()) + ".talk.video_handler";
  talk_fakes::settle_queue();
  const vexa::refc_obj<talk_manager::data> record =
      talk_fakes::on_queue([&] { return talk_fakes::manager()->find(key); });
  return record ? record->sink.raw() : nullptr;
}

talk::sink& sink_of(two_sides::side& side) { return dynamic_cast<talk::sink&>(side.socket("video")); }

class VideoSocket : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::manager();
    video_rig::cameras::get();
  }

  // One side whose socket runs over a peer of the given version.
  void open(int32_t peer_version = talk::k_video_version) {
    side.add("video", &talk::video_session_new);
    ASSERT_TRUE(side.open_socket("video", peer_version));
    side.start("video");
    video_rig::settle_video_executors();
  }

  two_sides::side side{false};
};

TEST_F(VideoSocket, ASessionSwitchesItsSocketOffAsksForItAndPublishesThePeersVersion) {
  const int32_t sessions = talk::video_counters::session;
  talk_fakes::noted_handlers check(side.node("talk"), {"check_handler"});
  plugin_abi::session_plugin_ifc& session = side.add("video", &talk::video_session_new);
  EXPECT_EQ(talk::video_counters::session, sessions + 1);
  EXPECT_EQ(session.version(), 2);
  EXPECT_EQ(session.plugin_version(), 10);
  bool enabled = true;
  EXPECT_TRUE(side.program().socket_enabled("video", enabled));
  EXPECT_FALSE(enabled) << "the talk core switches it on for the first video action";
  EXPECT_EQ(check->calls(), std::vector<std::string>{R"(check_handler "video")"});

  struct Case {
    int32_t version;
    bool linked;
  };
  for (const Case& c : {Case{10, true}, Case{9, true}, Case{4000, true}, Case{0, false}, Case{-2, false}}) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(session.remote_version(c.version), c.linked);
    EXPECT_EQ(text(side, "video.remote_version"), std::to_string(c.version));
  }
}

TEST_F(VideoSocket, ASessionWithoutASocketLeavesTheCountersAsTheyWere) {
  const int32_t sessions = talk::video_counters::session;
  const int32_t sockets = talk::video_counters::socket;
  {
    two_sides::side alone(true);
    alone.add("video", &talk::video_session_new);
    alone.plugin("video").remote_version(10);
  }
  EXPECT_EQ(talk::video_counters::session, sessions);
  EXPECT_EQ(talk::video_counters::socket, sockets);
}

TEST_F(VideoSocket, AMadeSocketHasAStartedHandlerTheCameraTestAndItsCount) {
  // The library started inline by the first socket, which the test
  // program's library is: a running one is not started again.
  vexa_testing::flag_switch inline_start("2019-12-12 QUORLUMVAR-5424 fix deadlock in talk video", false);
  const int32_t sockets = talk::video_counters::socket;
  vexa_testing::log_catcher logs;
  side.add("video", &talk::video_session_new);
  ASSERT_TRUE(side.open_socket("video", 10));
  EXPECT_EQ(talk::video_counters::socket, sockets + 1);
  EXPECT_EQ(text(side, "video.socket_created"), "1");
  EXPECT_EQ(text(side, "video.camera.active"), "0") << "the handler was made";
  EXPECT_TRUE(talk::camera_test()) << "the library runs, so the process has its camera test";
  EXPECT_EQ(registered_sink(side), nullptr) << "only the start registers";
  EXPECT_FALSE(talk_fakes::logged(logs, "Initializing video system")) << ::testing::PrintToString(logs.snapshot());
  side.stop("video");
}

TEST_F(VideoSocket, ASocketOfAClosedSessionIsNotMade) {
  const int32_t sockets = talk::video_counters::socket;
  vexa_testing::log_catcher logs;
  side.add("video", &talk::video_session_new);
  side.plugin("video").release_session();
  EXPECT_EQ(side.open_socket("video", 10), nullptr);
  EXPECT_TRUE(talk_fakes::logged(logs, "cannot create socket"));
  EXPECT_EQ(talk::video_counters::socket, sockets);
}

TEST_F(VideoSocket, StartOffersTheBuiltInFormatsAndStopLetsEverythingGo) {
  const int32_t sockets = talk::video_counters::socket;
  open();
  EXPECT_EQ(text(side, "video.socket_created"), "1");
  EXPECT_EQ(registered_sink(side), &sink_of(side));
  const std::vector<std::string> sent = side.transport("video").sent();
  ASSERT_EQ(sent.size(), 1u);
  const talk::video_message offer = talk::read_video_message(netbuf::from_string(sent[0]));
  ASSERT_TRUE(std::holds_alternative<talk::my_formats_message>(offer));
  EXPECT_EQ(std::get<talk::my_formats_message>(offer).formats, talk::default_video_formats());

  side.stop("video");
  video_rig::settle_video_executors();
  EXPECT_EQ(text(side, "video.socket_created"), "0");
  EXPECT_EQ(registered_sink(side), nullptr);

  // A message or an action that still comes finds no handler.
  vexa_testing::log_catcher logs({"talk plugin - video"});
  deliver(side, talk::write_message(talk::player_start_message{}));
  EXPECT_TRUE(talk_fakes::logged(logs, "Error in 'get'")) << ::testing::PrintToString(logs.snapshot());
  EXPECT_EQ(text(side, "video.request"), "") << "a stopped socket raises no events";
  EXPECT_THROW(sink_of(side).handle("video_handler", talk_fakes::json(R"({"action":"encoder_stop"})")),
               vexa::exception);
  side.stop("video");
  EXPECT_EQ(text(side, "video.socket_created"), "0") << "a second stop changes nothing";
  side.end_plugins();
  side.stop_all();
  EXPECT_EQ(talk::video_counters::socket, sockets + 1) << "the host still holds it";
}

TEST_F(VideoSocket, AStoppedSocketIsLetGoOnceTheHostReleasesIt) {
  const int32_t sockets = talk::video_counters::socket;
  {
    two_sides::side alone(true);
    alone.add("video", &talk::video_session_new);
    ASSERT_TRUE(alone.open_socket("video", 10));
    alone.start("video");
    alone.stop("video");
  }
  talk_fakes::settle_queue();
  video_rig::settle_video_executors();
  EXPECT_TRUE(two_sides::eventually([&] { return talk::video_counters::socket == sockets; }))
      << talk::video_counters::socket - sockets << " socket(s) left";
}

TEST_F(VideoSocket, PeerMessagesBecomeTalkEventsOrHandlerCalls) {
  open();
  talk_fakes::noted_handlers events(side.node("talk"), {"video_event"});
  struct Case {
    const char* name;
    netbuf message;
    const char* event;    // the "video_event" argument, none when empty
    const char* request;  // "video.request" afterwards
    const char* reply;    // what the handler sends back, none when empty
  };
  const Case cases[] = {
      {"player_start", talk::write_message(talk::player_start_message{}),
       R"({"action":"player_start","received":"1","value":"1"})", "1", ""},
      {"player_stop", talk::write_message(talk::player_stop_message{}),
       R"({"action":"player_start","received":"1","value":"0"})", "0", ""},
      {"encoder_restart with auto start", talk::write_message(talk::encoder_restart_message{"1"}),
       R"({"action":"encoder_restart","auto_start":"1","received":"1","value":"1"})", "0", ""},
      {"encoder_restart without", talk::write_message(talk::encoder_restart_message{}),
       R"({"action":"encoder_restart","received":"1","value":"1"})", "0", ""},
      {"encoder_stop", talk::write_message(talk::encoder_stop_message{}),
       R"({"action":"encoder_stop","received":"1","value":"0"})", "0", ""},
      {"my_formats", talk::write_message(talk::my_formats_message{talk::default_video_formats()}), "", "0",
       "your_formats"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events->clear();
    side.transport("video").clear();
    deliver(side, c.message);
    video_rig::settle_video_executors();
    const std::vector<std::string> expected =
        *c.event ? std::vector<std::string>{std::string("video_event ") + c.event} : std::vector<std::string>{};
    EXPECT_EQ(events->calls(), expected);
    EXPECT_EQ(text(side, "video.request"), c.request);
    const std::vector<std::string> replies = *c.reply ? std::vector<std::string>{c.reply} : std::vector<std::string>{};
    EXPECT_EQ(video_rig::names_sent(side.transport("video")), replies);
  }
}

TEST_F(VideoSocket, UnknownAndBrokenMessagesAreLoggedAndTheSocketStaysUp) {
  open();
  talk_fakes::noted_handlers events(side.node("talk"), {"video_event"});
  netbuf unknown;
  vexa_packet<std::string>::push(unknown, "frobnicate");
  // A codec message whose fields are missing, and one whose format list
  // holds a text where a count belongs.
  netbuf short_codec;
  vexa_packet<std::string>::push(short_codec, "set_playback_codec");
  netbuf bad_list;
  vexa_packet<std::string>::push(bad_list, "not a count");
  vexa_packet<std::string>::push(bad_list, "your_formats");
  struct Case {
    const char* name;
    netbuf message;
    const char* logged;
  };
  const Case cases[] = {
      {"unknown name", unknown, "received unknown fun: frobnicate"},
      {"missing fields", short_codec, "error parsing packet"},
      {"wrong field form", bad_list, ""},
      {"empty", netbuf(), "error parsing packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher logs({"talk plugin - video"});
    deliver(side, c.message);
    video_rig::settle_video_executors();
    EXPECT_FALSE(logs.snapshot().empty());
    if (*c.logged) {
      EXPECT_TRUE(talk_fakes::logged(logs, c.logged)) << ::testing::PrintToString(logs.snapshot());
    }
  }
  EXPECT_TRUE(events->calls().empty());
  // Still up: the next good message is served.
  deliver(side, talk::write_message(talk::player_stop_message{}));
  EXPECT_TRUE(events->wait_for(R"(video_event {"action":"player_start","received":"1","value":"0"})"));
  EXPECT_EQ(text(side, "video.socket_created"), "1");
}

TEST_F(VideoSocket, RecInitRepeatsTheStreamDescriptionsWhileTheSocketRuns) {
  const vexa_abi::refc_obj<video_rig::recording_notes> recorded(new video_rig::recording_notes);
  const std::string rec_data = "rec.data";
  side.program().callback_manage(xapi_in<std::string>::local(), &rec_data, recorded.raw(), true);
  open();
  auto rec_init = [&] {
    const std::string name = "rec.init";
    netbuf nothing;
    side.program().callback_invoke(xapi_in<std::string>::local(), &name, nothing.get_ptr());
    video_rig::settle_video_executors();
  };
  rec_init();
  EXPECT_TRUE(recorded->packets().empty()) << "no stream described yet";

  // The peer's offer, then the peer's wish to be played: the player picks
  // a row and describes the received stream.
  deliver(side, talk::write_message(talk::my_formats_message{talk::default_video_formats()}));
  side.node("talk").set_string("internal_status", "incomingCall");
  sink_of(side).handle("video_handler", talk_fakes::json(R"({"action":"player_start","value":"1"})"));
  video_rig::settle_video_executors();
  ASSERT_EQ(recorded->packets().size(), 1u);
  rec_init();
  ASSERT_EQ(recorded->packets().size(), 2u);
  EXPECT_EQ(recorded->packets()[1].to_string(), recorded->packets()[0].to_string());

  side.stop("video");
  video_rig::settle_video_executors();
  rec_init();
  EXPECT_EQ(recorded->packets().size(), 2u) << "a stopped socket is no longer registered";
  side.program().callback_manage(xapi_in<std::string>::local(), &rec_data, recorded.raw(), false);
}

}  // namespace
