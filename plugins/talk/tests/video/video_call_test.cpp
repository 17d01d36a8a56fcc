#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "camera/camera_host.h"
#include "host_frames.h"
#include "talk/media_dispatch.h"
#include "talk/plugin_info.h"
#include "talk/talk_session.h"
#include "talk/video_settings.h"
#include "talk/video_socket.h"
#include "testing/flag_switch.h"
#include "talk/video_messages.h"
#include "handler_notes.h"
#include "talk_fakes.h"
#include "two_sides.h"
#include "video_rig.h"

// A video call between the two sides of a session, each with the talk
// core and the video plug-in and a virtual camera of its own: the desk
// asks for a call with video, the client accepts, the desk's picture
// reaches the client's player; the viewer's quality choice, the desk's
// sending switched off and its capturing camera unplugged.

namespace {

using pixels = std::vector<uint8_t>;

const char* const k_enumerate = "2020-08-12 LIB-1127 handle device enumeration after initialization";
// What a VP8 picture of the moving bars keeps at the row's 160 kbit/s.
constexpr double k_good_db = 18.0;

using video_rig::psnr;

struct image {
  std::string path;
  int32_t width = 0;
  int32_t height = 0;
};

image image_of(two_sides::side& side, const std::string& which) {
  quorjson::element value;
  image found;
  if (!side.node("talk").try_get("video.image." + which, value) || !value.c_object()) return found;
  const quorjson::element path = value["path"];
  if (path.c_string()) found.path = *path.c_string();
  const quorjson::element width = value["width"];
  const quorjson::element height = value["height"];
  if (width.c_number()) found.width = static_cast<int32_t>(*width.c_number());
  if (height.c_number()) found.height = static_cast<int32_t>(*height.c_number());
  return found;
}

std::string text(two_sides::side& side, const std::string& key) {
  quorjson::element value;
  if (!side.node("talk").try_get(key, value) || !value.c_string()) return "";
  return *value.c_string();
}

class VideoCall : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::manager();
    video_rig::cameras::get().plug("cam-desk", "Desk camera");
    video_rig::cameras::get().plug("cam-client", "Client camera");
  }

  void SetUp() override {
    // This computer lets the program use its cameras.
    talk::set_camera_access([] {
      vexa::fut<bool> granted;
      granted.set(true);
      return granted;
    });
    sides.add("talk", &talk::create_session);
    sides.add("video", &talk::video_session_new);
    ASSERT_TRUE(sides.connect("talk"));
    ASSERT_TRUE(sides.connect("video"));
    settle();
    talk::video_settings::instance()->set_preferred_video_capture_device("cam-desk", &sides.desk.program());
    talk::video_settings::instance()->set_preferred_video_capture_device("cam-client", &sides.client.program());
    for (two_sides::side* side : {&sides.desk, &sides.client}) {
      const auto chosen = talk::video_settings::instance()->get_preferred_video_capture_device(&side->program());
      ASSERT_TRUE(chosen);
      ASSERT_EQ(chosen->id, side == &sides.desk ? "cam-desk" : "cam-client");
    }
  }

  void TearDown() override { talk::set_camera_access({}); }

  void settle() {
    video_rig::settle_video_executors();
    talk_fakes::quiesce();
  }
  void act(two_sides::side& side, const std::string& arguments) {
    side.root().call("talk.handler", talk_fakes::json(arguments), false);
    settle();
  }
  // The desk calls with video, the client's user accepts.
  void start_call() {
    act(sides.desk, R"({"action":"request_call","video":"1"})");
    ASSERT_TRUE(two_sides::eventually([&] { return text(sides.client, "internal_status") == "incomingCall"; }));
    // The user answers once the whole request has rung in.
    for (int round = 0; round < 3; ++round) settle();
    act(sides.client, R"({"action":"accept_call","type":"video"})");
    ASSERT_TRUE(two_sides::eventually([&] { return text(sides.desk, "internal_status") == "callEstablished"; }));
  }
  // Ticks the cameras until done answers true (generously bounded).
  bool tick_until(const std::function<bool()>& done) {
    return video_rig::wait_until([&] {
      video_rig::cameras::get().tick();
      settle();
      return done();
    });
  }

  // The best PSNR of a side's player against the first pictures of the
  // moving bars at its size.
  double remote_quality(two_sides::side& side) {
    const image shown = image_of(side, "remote");
    const vexa_abi::refc_obj<host_frames::frame> frame = frames.named(shown.path);
    if (!frame || frame->presents() == 0 || shown.width <= 0 || shown.height <= 0) return 0;
    pixels drawn(size_t(shown.width) * shown.height * 4);
    frame->read(vexa_abi::Rect{0, 0, shown.width, shown.height}, drawn.data(), shown.width * 4);
    double best = 0;
    for (uint32_t number = 0; number < 400; ++number) {
      best = std::max(best, psnr(drawn, quor::camera::numbered_bars(number, shown.width, shown.height)));
    }
    return best;
  }

  // Cameras present before the handlers start are listed by them.
  vexa_testing::flag_switch enumerate_{k_enumerate, true};
  host_frames::registry frames;
  two_sides::pair sides;
};

// The desk asks for a call with video and the client accepts: the client
// plays the desk's camera. The test program's cameras are one host, which
// opens one camera at a time, so only the desk's picture is checked.
TEST_F(VideoCall, TheDesksVideoCallRingsTheClientAndItsCameraReachesTheClientsPlayer) {
  talk_fakes::noted_handlers dialogs(sides.client.node("talk"), {"message"});
  start_call();
  EXPECT_EQ(text(sides.client, "internal_status"), "callEstablished");
  double quality = 0;
  EXPECT_TRUE(tick_until([&] { return (quality = remote_quality(sides.client)) >= k_good_db; }))
      << quality << " dB at best";
  const image shown = image_of(sides.client, "remote");
  EXPECT_EQ(shown.path.rfind("vf_remote_", 0), 0u) << shown.path;
  EXPECT_EQ(shown.width, 320);
  EXPECT_EQ(shown.height, 240);
  // Accepting the call agreed to send video: the client is not asked.
  for (const std::string& call : dialogs->calls()) {
    EXPECT_EQ(call.find("Remote side has requested your video stream"), std::string::npos) << call;
  }
}

TEST_F(VideoCall, TheViewersQualityChoiceAsksThePeerForTheSmallerJpegRow) {
  start_call();
  ASSERT_TRUE(tick_until([&] { return remote_quality(sides.client) >= k_good_db; }));
  sides.client.transport("video").clear();
  // The viewer picks the second row for what it plays.
  dynamic_cast<talk::sink&>(sides.client.socket("video"))
      .handle("video_handler", talk_fakes::json(R"({"action":"change_quality","id":"2","side":"0"})"));
  EXPECT_TRUE(tick_until([&] {
    const image shown = image_of(sides.client, "remote");
    return shown.width == 160 && shown.height == 120;
  })) << image_of(sides.client, "remote").width << "x" << image_of(sides.client, "remote").height;
  std::vector<talk::video_codec_row> asked;
  for (const std::string& bytes : sides.client.transport("video").sent()) {
    const talk::video_message message = talk::read_video_message(netbuf::from_string(bytes));
    if (const auto* start = std::get_if<talk::encoder_start_message>(&message)) asked.push_back(start->row);
  }
  ASSERT_FALSE(asked.empty()) << "the desk's encoder is started again";
  EXPECT_EQ(asked.back().at("CodecName").rfind("libjpeg", 0), 0u) << asked.back().at("CodecName");
  EXPECT_EQ(asked.back().at("VideoSize"), "160,120");
}

TEST_F(VideoCall, WithSendingOffThePeerGetsNoFramesButThePreviewAndTheRecordingGoOn) {
  const vexa_abi::refc_obj<video_rig::recording_notes> recorded(new video_rig::recording_notes);
  const std::string rec_data = "rec.data";
  sides.desk.program().callback_manage(xapi_in<std::string>::local(), &rec_data, recorded.raw(), true);
  start_call();
  ASSERT_TRUE(tick_until([&] { return remote_quality(sides.client) >= k_good_db; }));
  const image preview = image_of(sides.desk, "local");
  const vexa_abi::refc_obj<host_frames::frame> shown = frames.named(preview.path);
  ASSERT_TRUE(shown) << "the desk previews its own camera in " << preview.path;

  dynamic_cast<talk::sink&>(sides.desk.socket("video"))
      .handle("video_handler", talk_fakes::json(R"({"action":"send_frames","value":"0"})"));
  settle();
  sides.desk.transport("video").clear();
  const int presents = shown->presents();
  const size_t copies = recorded->packets().size();
  for (int tick = 0; tick < 5; ++tick) {
    video_rig::cameras::get().tick();
    settle();
  }
  for (const std::string& bytes : sides.desk.transport("video").sent()) {
    netbuf message = netbuf::from_string(bytes);
    std::string name;
    vexa_packet<std::string>::pop(message, name);
    EXPECT_NE(name, "video");
  }
  EXPECT_GT(shown->presents(), presents) << "the preview goes on";
  EXPECT_GT(recorded->packets().size(), copies) << "the recording copies go on";
  sides.desk.program().callback_manage(xapi_in<std::string>::local(), &rec_data, recorded.raw(), false);
}

TEST_F(VideoCall, UnpluggingTheCapturingCameraMovesToTheOtherCamera) {
  start_call();
  ASSERT_TRUE(tick_until([&] { return remote_quality(sides.client) >= k_good_db; }));
  sides.desk.transport("video").clear();
  const std::string before = image_of(sides.client, "remote").path;
  // The camera comes back for the tests after this one, whatever happens.
  struct plugged_again {
    ~plugged_again() { video_rig::cameras::get().plug("cam-desk", "Desk camera"); }
  } again;
  video_rig::cameras::get().unplug("cam-desk");
  settle();
  // The desk asks the client to play it again, now from the other camera.
  std::vector<std::string> sent;
  for (const std::string& bytes : sides.desk.transport("video").sent()) {
    netbuf message = netbuf::from_string(bytes);
    std::string name;
    vexa_packet<std::string>::pop(message, name);
    if (name != "video") sent.push_back(name);
  }
  EXPECT_NE(std::find(sent.begin(), sent.end(), "player_start"), sent.end()) << ::testing::PrintToString(sent);
  EXPECT_TRUE(tick_until([&] {
    return image_of(sides.client, "remote").path != before && remote_quality(sides.client) >= k_good_db;
  }));
}

}  // namespace
