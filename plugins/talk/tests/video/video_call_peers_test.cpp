#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/tasks/timed_task.h"
#include "pelnor/video_codec.h"
#include "talk/video_messages.h"
#include "testing/flag_switch.h"
#include "testing/manual_clock.h"
#include "handler_notes.h"
#include "video_call.h"

// A video call between two sessions where the desk's peer is an older
// video plug-in, and one where the desk's camera never delivers: what the
// peer receives and draws.

namespace {

using video_call::picture;

constexpr char k_flip_for_v3[] = "2021-02-18 QUORLUMVAR-5685 talk plugin flip local video when other side is v3";
constexpr char k_android_v4[] = "2021-12-08 QUORLUMVAR-5906 talk plugin v4 android";
constexpr char k_camera_busy[] = "Unable to start camera. Please check if camera is being used by another program.";
// The newest video plug-in version that still gets VP8 pictures turned.
constexpr int32_t k_old_peer = 9;
// A picture against the bars in its own orientation keeps this much or
// more after the codec (VP8 at 320 x 240 about 27 dB, the JPEG row at
// 160 x 120 about 20 dB); in a wrong one the bars' colours and the frame
// number's blocks stand elsewhere, which costs it 7 dB and more.
constexpr double k_vp8_shown_db = 24.0;
constexpr double k_jpeg_shown_db = 18.0;
constexpr double k_turn_margin_db = 5.0;

enum class turn {
  none,         // as the camera saw it
  half,         // rotated by 180 degrees
  upside_down,  // rotated and mirrored left to right
};
constexpr std::array<turn, 3> k_turns = {turn::none, turn::half, turn::upside_down};

const char* name_of(turn how) {
  switch (how) {
    case turn::none: return "upright";
    case turn::half: return "rotated";
    case turn::upside_down: return "upside down";
  }
  return "?";
}

// Each turn undoes itself.
picture turned(const picture& p, turn how) {
  if (how == turn::none) return p;
  picture out = p;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int from_x = how == turn::half ? p.width - 1 - x : x;
      const int from_y = p.height - 1 - y;
      std::copy_n(&p.bgra[(static_cast<size_t>(from_y) * p.width + from_x) * 4], 4,
                  &out.bgra[(static_cast<size_t>(y) * p.width + x) * 4]);
    }
  }
  return out;
}

// How close the picture is to the bars in each orientation, in dB. The
// frame number is read in every orientation, and every orientation is
// scored against each number read (and its neighbours), so that a wrong
// reading favours none of them.
std::array<double, 3> orientation_scores(const picture& p, bool planar) {
  std::set<uint32_t> numbers;
  for (const turn how : k_turns) {
    const uint32_t read = video_call::read_number(turned(p, how));
    for (const uint32_t near : {read - 1, read, read + 1}) numbers.insert(near);
  }
  std::array<double, 3> scores{};
  for (const uint32_t number : numbers) {
    const picture bars = video_call::pattern(number, p.width, p.height, planar);
    for (size_t at = 0; at < k_turns.size(); ++at) {
      scores[at] = std::max(scores[at], video_rig::psnr(p.bgra, turned(bars, k_turns[at]).bgra));
    }
  }
  return scores;
}

testing::AssertionResult oriented(const picture& p, bool planar, turn expected) {
  if (p.bgra.empty()) return testing::AssertionFailure() << "no picture";
  const std::array<double, 3> scores = orientation_scores(p, planar);
  const double own = scores[static_cast<size_t>(expected)];
  const double least = planar ? k_vp8_shown_db : k_jpeg_shown_db;
  testing::AssertionResult result = own >= least ? testing::AssertionSuccess() : testing::AssertionFailure();
  for (size_t at = 0; at < k_turns.size(); ++at) {
    if (k_turns[at] != expected && scores[at] > own - k_turn_margin_db) result = testing::AssertionFailure();
  }
  for (size_t at = 0; at < k_turns.size(); ++at) result << name_of(k_turns[at]) << " " << scores[at] << " dB; ";
  return result;
}

// The encoded frames of the "video" messages a side sent, in order.
std::vector<netbuf> video_frames(two_sides::side& side) {
  std::vector<netbuf> frames;
  for (const std::string& bytes : side.transport("video").sent()) {
    const talk::video_message message = talk::read_video_message(netbuf::from_string(bytes));
    if (const auto* video = std::get_if<talk::video_frame_message>(&message)) frames.push_back(video->frame);
  }
  return frames;
}

// The pictures a peer's decoder makes of the frames, "BGR4" at width x
// height, one per frame that decodes to something.
std::vector<picture> decoded(const std::string& codec, const std::vector<netbuf>& frames, int width, int height) {
  const uint32_t bgr4 = Pelnor::fourcc("BGR4");
  const vexa::refc_obj<Pelnor::VideoDecoder> decoder =
      Pelnor::VideoCodec::createDecoder(codec, Pelnor::makeFormat(320, 240, bgr4),
                                        Pelnor::makeFormat(width, height, bgr4), false);
  std::vector<picture> pictures;
  if (!decoder) return pictures;
  for (const netbuf& frame : frames) {
    if (frame.empty()) continue;
    Pelnor::VideoFrameRef input(new Pelnor::VideoFrame);
    input->data = frame;
    Pelnor::VideoFrameRef output(new Pelnor::VideoFrame);
    decoder->decode(input, output);
    if (output && !output->data.empty()) pictures.push_back(video_call::picture_of(output, width, height));
  }
  return pictures;
}

// The desk's peer announced video plug-in version 9.
class VideoCallWithAnOldPeer : public video_call::fixture {
protected:
  void SetUp() override { open(k_old_peer); }
};

struct old_peer_case {
  const char* name;
  bool flip_fix;
  turn sent;
};

void PrintTo(const old_peer_case& c, std::ostream* out) { *out << "flip fix " << c.name; }

class VideoCallWithAnOldPeerVp8 : public VideoCallWithAnOldPeer,
                                  public ::testing::WithParamInterface<old_peer_case> {};

// The desk sends its VP8 pictures turned, for the old peer turns them back
// as it decodes them. The client stands in for the old peer: it takes the
// desk for a current one, so it draws the pictures as they arrive.
TEST_P(VideoCallWithAnOldPeerVp8, TheDeskSendsItsVp8PicturesTurned) {
  const old_peer_case& c = GetParam();
  vexa_testing::flag_switch flip(k_flip_for_v3, c.flip_fix);
  start_call();
  EXPECT_TRUE(tick_until([&] { return oriented(shown(sides.client, "remote"), true, c.sent); }))
      << oriented(shown(sides.client, "remote"), true, c.sent).message();

  const std::vector<picture> received = decoded("vp8-libvpx", video_frames(sides.desk), 320, 240);
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(oriented(received.back(), true, c.sent));
  // The desk's preview turns its own pictures back.
  EXPECT_TRUE(oriented(shown(sides.desk, "local"), true, turn::none));
}

INSTANTIATE_TEST_SUITE_P(FlipFix, VideoCallWithAnOldPeerVp8,
                         ::testing::Values(old_peer_case{"off", false, turn::half},
                                           old_peer_case{"on", true, turn::upside_down}),
                         [](const ::testing::TestParamInfo<old_peer_case>& info) { return info.param.name; });

TEST_F(VideoCallWithAnOldPeer, JpegPicturesGoUprightEvenWithTheFlipFix) {
  vexa_testing::flag_switch flip(k_flip_for_v3, true);
  start_call();
  ASSERT_TRUE(tick_until([&] { return !shown(sides.client, "remote").bgra.empty(); }));
  sides.client.transport("video").clear();
  // The viewer picks the second row, a JPEG one, for what it plays.
  act_on_video(sides.client, R"({"action":"change_quality","id":"2","side":"0"})");
  EXPECT_TRUE(tick_until([&] {
    const picture seen = shown(sides.client, "remote");
    return seen.width == 160 && seen.height == 120 && oriented(seen, false, turn::none);
  })) << oriented(shown(sides.client, "remote"), false, turn::none).message();
  std::string codec;
  for (const std::string& bytes : sides.client.transport("video").sent()) {
    const talk::video_message message = talk::read_video_message(netbuf::from_string(bytes));
    if (const auto* start = std::get_if<talk::encoder_start_message>(&message)) codec = start->row.at("CodecName");
  }
  ASSERT_EQ(codec.rfind("libjpeg", 0), 0u) << codec;

  // A JPEG picture stands alone: the last one sent is the one drawn.
  std::vector<netbuf> sent = video_frames(sides.desk);
  while (!sent.empty() && sent.back().empty()) sent.pop_back();
  ASSERT_FALSE(sent.empty());
  const std::vector<picture> received = decoded(codec, {sent.back()}, 160, 120);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(oriented(received.back(), false, turn::none));
}

// The desk's camera opens but never delivers a picture.
class VideoCallWithASilentCamera : public video_call::fixture {
protected:
  // Moves the clock and returns once every timer due by then has fired and
  // what it posted has run.
  void advance(int64_t ms) {
    const vexa::fut<int> barrier = vexa::ptimer(clock_.now() + ms);
    clock_.advance(ms);
    barrier.wait(60000, true);
    settle();
  }
  bool message_shown(talk_fakes::handler_notes& notes) {
    for (const std::string& call : notes.calls()) {
      if (call.rfind("message ", 0) == 0 && call.find(k_camera_busy) != std::string::npos) return true;
    }
    return false;
  }

  bool desk_camera_capturing() {
    const talk::camera_ref camera = video_rig::cameras::get().device("cam-desk");
    return camera && camera->isCapturing();
  }

  // The camera check counts from the capture's start on this clock.
  vexa_testing::manual_clock clock_;
  vexa_testing::flag_switch android_{k_android_v4, false};
};

TEST_F(VideoCallWithASilentCamera, TenSecondsAfterTheStartTheDeskStopsItAndThePeerIsTold) {
  talk_fakes::noted_handlers dialogs(sides.desk.node("talk"), {"message"});
  start_call();
  ASSERT_FALSE(video_call::image_of(sides.desk, "local").path.empty()) << "the desk's camera runs";
  ASSERT_FALSE(video_call::image_of(sides.client, "remote").path.empty()) << "the client waits for pictures";
  ASSERT_EQ(video_call::text(sides.client, "video.request"), "1");
  ASSERT_TRUE(video_rig::wait_until([&] { return desk_camera_capturing(); }));
  sides.desk.transport("video").clear();

  advance(9999);
  EXPECT_FALSE(message_shown(*dialogs.operator->()));
  const std::vector<std::string> early = video_rig::names_sent(sides.desk.transport("video"));
  EXPECT_EQ(std::find(early.begin(), early.end(), "player_stop"), early.end()) << ::testing::PrintToString(early);
  EXPECT_FALSE(video_call::image_of(sides.desk, "local").path.empty());
  EXPECT_EQ(video_call::text(sides.client, "video.request"), "1");
  EXPECT_TRUE(desk_camera_capturing());
  sides.desk.transport("video").clear();

  advance(1);
  EXPECT_TRUE(video_rig::wait_until([&] { return message_shown(*dialogs.operator->()); }));
  settle();
  EXPECT_EQ(video_rig::names_sent(sides.desk.transport("video")), std::vector<std::string>{"player_stop"});
  const video_call::image preview = video_call::image_of(sides.desk, "local");
  EXPECT_EQ(preview.path, "");
  EXPECT_EQ(preview.width, 0);
  EXPECT_EQ(preview.height, 0);
  EXPECT_EQ(video_call::text(sides.desk, "video.camera.active"), "0");
  // The client stops waiting for the desk's pictures.
  EXPECT_TRUE(video_rig::wait_until([&] { return video_call::text(sides.client, "video.request") == "0"; }));
  EXPECT_TRUE(video_rig::wait_until([&] { return video_call::image_of(sides.client, "remote").path.empty(); }));
  EXPECT_TRUE(video_rig::wait_until([&] { return !desk_camera_capturing(); })) << "the desk's camera is closed";
}

}  // namespace
