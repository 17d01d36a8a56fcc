#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "talk/video_messages.h"
#include "handler_notes.h"
#include "video_call.h"
#include "video_rig.h"

// A video call between the two sides of a session, each with the talk
// core and the video plug-in and a virtual camera of its own: the desk
// asks for a call with video, the client accepts, the desk's picture
// reaches the client's player; the viewer's quality choice, the desk's
// sending switched off and its capturing camera unplugged.

namespace {

using video_call::image;
using video_call::image_of;
using video_call::picture;
using video_call::text;

// A player's picture counts as the desk's camera from this PSNR on.
constexpr double k_good_db = 18.0;
// What the codec and the link must leave of the bars' luma at the VP8
// row's 160 kbit/s (about 49 dB here). Over the colours the picture keeps
// only about 27 dB with its luma nearly untouched: the VP8 decoder turns
// its planes into "BGR4" by a rule of its own, not the library's "YU12"
// to "BGR4" conversion the reference goes through.
constexpr double k_least_luma_db = 30.0;

struct picture_quality {
  double rgb = 0;   // over the blue, green and red bytes
  double luma = 0;  // over the Y plane
};

// A player's VP8 picture against the bars of the frame number it carries
// (or a neighbour, should the coding blur a block of the number).
picture_quality quality_of(const picture& shown) {
  picture_quality best;
  if (shown.bgra.empty()) return best;
  const std::vector<uint8_t> shown_luma = video_call::luma(shown);
  const uint32_t number = video_call::read_number(shown);
  for (const uint32_t near : {number - 1, number, number + 1}) {
    const picture bars = video_call::pattern(near, shown.width, shown.height, true);
    best.rgb = std::max(best.rgb, video_rig::psnr(shown.bgra, bars.bgra));
    best.luma = std::max(best.luma, video_call::byte_psnr(shown_luma, video_call::luma(bars)));
  }
  return best;
}

class VideoCall : public video_call::fixture {
protected:
  double remote_quality(two_sides::side& side) { return quality_of(shown(side, "remote")).rgb; }
};

// The desk asks for a call with video and the client accepts: the client
// plays the desk's camera. The test program's cameras are one host, which
// opens one camera at a time, so only the desk's picture is checked.
TEST_F(VideoCall, TheDesksVideoCallRingsTheClientAndItsCameraReachesTheClientsPlayer) {
  talk_fakes::noted_handlers dialogs(sides.client.node("talk"), {"message"});
  start_call();
  EXPECT_EQ(text(sides.client, "internal_status"), "callEstablished");
  picture_quality measured;
  EXPECT_TRUE(tick_until([&] {
    measured = quality_of(shown(sides.client, "remote"));
    return measured.rgb >= k_good_db;
  })) << measured.rgb << " dB at best";
  EXPECT_GE(measured.luma, k_least_luma_db) << "colours " << measured.rgb << " dB";
  const image played = image_of(sides.client, "remote");
  EXPECT_EQ(played.path.rfind("vf_remote_", 0), 0u) << played.path;
  EXPECT_EQ(played.width, 320);
  EXPECT_EQ(played.height, 240);
  // The desk previews what it sends, and its camera counts as shown.
  const image preview = image_of(sides.desk, "local");
  EXPECT_EQ(preview.path.rfind("vf_local_", 0), 0u) << preview.path;
  EXPECT_EQ(preview.width, 320);
  EXPECT_EQ(preview.height, 240);
  EXPECT_EQ(text(sides.desk, "video.camera.active"), "1");
  // Accepting the call agreed to send video: the client is not asked.
  for (const std::string& call : dialogs->calls()) {
    EXPECT_EQ(call.find("Remote side has requested your video stream"), std::string::npos) << call;
  }
}

TEST_F(VideoCall, EndingTheCallStopsTheDesksCameraAndEmptiesBothPlayers) {
  start_call();
  ASSERT_TRUE(tick_until([&] { return remote_quality(sides.client) >= k_good_db; }));
  ASSERT_EQ(text(sides.desk, "video.camera.active"), "1");
  act(sides.client, R"({"action":"end_call"})");
  EXPECT_TRUE(video_rig::wait_until([&] { return text(sides.desk, "video.camera.active") == "0"; }));
  for (const auto& [side, which] : {std::pair{&sides.desk, "local"}, std::pair{&sides.client, "remote"}}) {
    SCOPED_TRACE(which);
    EXPECT_TRUE(video_rig::wait_until([&] { return image_of(*side, which).path.empty(); }));
    const image stopped = image_of(*side, which);
    EXPECT_EQ(stopped.width, 0);
    EXPECT_EQ(stopped.height, 0);
  }
}

TEST_F(VideoCall, TheViewersQualityChoiceAsksThePeerForTheSmallerJpegRow) {
  start_call();
  ASSERT_TRUE(tick_until([&] { return remote_quality(sides.client) >= k_good_db; }));
  sides.client.transport("video").clear();
  // The viewer picks the second row for what it plays.
  act_on_video(sides.client, R"({"action":"change_quality","id":"2","side":"0"})");
  EXPECT_TRUE(tick_until([&] {
    const image played = image_of(sides.client, "remote");
    return played.width == 160 && played.height == 120;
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
  const vexa_abi::refc_obj<host_frames::frame> previewed = frames.named(preview.path);
  ASSERT_TRUE(previewed) << "the desk previews its own camera in " << preview.path;

  act_on_video(sides.desk, R"({"action":"send_frames","value":"0"})");
  sides.desk.transport("video").clear();
  const int presents = previewed->presents();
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
  EXPECT_GT(previewed->presents(), presents) << "the preview goes on";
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
