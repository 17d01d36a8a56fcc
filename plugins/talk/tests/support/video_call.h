#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "camera/camera_host.h"
#include "host_frames.h"
#include "pelnor/pixels.h"
#include "pelnor/video_format.h"
#include "pelnor/video_frame.h"
#include "talk/media_dispatch.h"
#include "talk/plugin_info.h"
#include "talk/talk_session.h"
#include "talk/video_settings.h"
#include "talk/video_socket.h"
#include "talk_fakes.h"
#include "testing/flag_switch.h"
#include "two_sides.h"
#include "video_rig.h"

// A video call between the two sides of a session, each with the talk core
// and the video plug-in and a virtual camera of its own, and what their
// players show, measured against the camera's numbered bars.
//
//   class VideoCall : public video_call::fixture {};
//   TEST_F(VideoCall, ...) {
//     start_call();                                 // the desk calls, the client accepts
//     tick_until([&] { return shown(sides.client, "remote").width > 0; });
//     const video_call::picture seen = shown(sides.client, "remote");
//     video_call::pattern(video_call::read_number(seen), seen.width, seen.height, true);
//   }

namespace video_call {

using pixels = std::vector<uint8_t>;

// The camera's own size; the bars' frame number stands in its top 16 rows,
// 16 blocks of 20 pixels.
inline constexpr int k_camera_width = 320;
inline constexpr int k_camera_height = 240;

// A "video.image." value of a side's talk node.
struct image {
  std::string path;
  int32_t width = 0;
  int32_t height = 0;
};

inline image image_of(const two_sides::side& side, const std::string& which) {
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

inline std::string text(const two_sides::side& side, const std::string& key) {
  quorjson::element value;
  if (!side.node("talk").try_get(key, value) || !value.c_string()) return "";
  return *value.c_string();
}

// A BGRA picture of width x height.
struct picture {
  pixels bgra;
  int width = 0;
  int height = 0;
};

inline Pelnor::VideoFrameRef frame_of(const picture& p) {
  return Pelnor::makeFrame(Pelnor::makeFormat(p.width, p.height, Pelnor::fourcc("BGR4")), p.bgra.data(),
                           p.bgra.size());
}

inline picture picture_of(const Pelnor::VideoFrameRef& frame, int width, int height) {
  picture made{{}, width, height};
  if (!frame) return made;
  const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*frame);
  made.bgra.assign(bytes.data, bytes.data + bytes.length);
  return made;
}

// The camera's bars of that frame number as the sending side hands them to
// its encoder and the peer's decoder hands them back without any coding
// loss: scaled to width x height with the library's scaling and, for a
// planar codec (VP8), through the library's conversion to "YU12" and back
// to "BGR4", which alone costs the bars' sharp colour edges about 8 dB.
inline picture pattern(uint32_t number, int width, int height, bool planar) {
  const pixels bars = quor::camera::numbered_bars(number, k_camera_width, k_camera_height);
  const uint32_t bgr4 = Pelnor::fourcc("BGR4");
  Pelnor::VideoFrameRef frame = Pelnor::scaleFrame(
      Pelnor::makeFrame(Pelnor::makeFormat(k_camera_width, k_camera_height, bgr4), bars.data(), bars.size()),
      static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (planar) frame = Pelnor::convertFrame(Pelnor::convertFrame(frame, Pelnor::fourcc("YU12")), bgr4);
  return picture_of(frame, width, height);
}

// The picture's Y plane through the library's conversion to "YU12".
inline pixels luma(const picture& p) {
  const Pelnor::VideoFrameRef planar = Pelnor::convertFrame(frame_of(p), Pelnor::fourcc("YU12"));
  if (!planar) return {};
  const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*planar);
  const size_t plane = static_cast<size_t>(p.width) * p.height;
  if (bytes.length < plane) return {};
  return pixels(bytes.data, bytes.data + plane);
}

using video_rig::byte_psnr;

// The frame number the bars carry, read from the middle of each block
// (away from the edges the coding blurs) at the picture's scale.
inline uint32_t read_number(const picture& p) {
  if (p.width <= 0 || p.height <= 0 || p.bgra.size() < static_cast<size_t>(p.width) * p.height * 4) return 0;
  const double scale = double(p.width) / k_camera_width;
  const int y = static_cast<int>(8 * double(p.height) / k_camera_height);
  uint32_t number = 0;
  for (int block = 0; block < 16; ++block) {
    const int x = static_cast<int>((block * 20 + 10) * scale);
    const uint8_t green = p.bgra[(static_cast<size_t>(y) * p.width + x) * 4 + 1];
    number = number << 1 | (green > 128 ? 1u : 0u);
  }
  return number;
}

// What the talk core's call and the players of both sides run on.
class fixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    two_sides::add_schema("talk", &talk::plugin_info);
    talk_fakes::manager();
    video_rig::cameras::get().plug("cam-desk", "Desk camera");
    video_rig::cameras::get().plug("cam-client", "Client camera");
  }

  void SetUp() override { open(); }
  void TearDown() override { talk::set_camera_access({}); }

  // Links the two sides; the desk takes the client's video plug-in as of
  // client_version (the client's own when negative).
  void open(int32_t client_version = -1) {
    // This computer lets the program use its cameras.
    talk::set_camera_access([] {
      vexa::fut<bool> granted;
      granted.set(true);
      return granted;
    });
    sides.add("talk", &talk::create_session);
    sides.add("video", &talk::video_session_new);
    ASSERT_TRUE(sides.connect("talk"));
    ASSERT_TRUE(sides.connect("video", -1, client_version));
    settle();
    talk::video_settings::instance()->set_preferred_video_capture_device("cam-desk", &sides.desk.program());
    talk::video_settings::instance()->set_preferred_video_capture_device("cam-client", &sides.client.program());
    for (two_sides::side* side : {&sides.desk, &sides.client}) {
      const auto chosen = talk::video_settings::instance()->get_preferred_video_capture_device(&side->program());
      ASSERT_TRUE(chosen);
      ASSERT_EQ(chosen->id, side == &sides.desk ? "cam-desk" : "cam-client");
    }
  }

  void settle() {
    video_rig::settle_video_executors();
    talk_fakes::quiesce();
  }
  void act(two_sides::side& side, const std::string& arguments) {
    side.root().call("talk.handler", talk_fakes::json(arguments), false);
    settle();
  }
  // An action of the side's video socket, as the talk core hands it on.
  void act_on_video(two_sides::side& side, const std::string& arguments) {
    dynamic_cast<talk::sink&>(side.socket("video")).handle("video_handler", talk_fakes::json(arguments));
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

  // What a side's player of that side name last drew; empty before it
  // drew anything.
  picture shown(const two_sides::side& side, const std::string& which) {
    const image named = image_of(side, which);
    const vexa_abi::refc_obj<host_frames::frame> frame = frames.named(named.path);
    picture drawn{{}, named.width, named.height};
    if (!frame || frame->presents() == 0 || named.width <= 0 || named.height <= 0) return drawn;
    drawn.bgra.resize(static_cast<size_t>(named.width) * named.height * 4);
    frame->read(vexa_abi::Rect{0, 0, named.width, named.height}, drawn.bgra.data(), named.width * 4);
    return drawn;
  }

  // Cameras present before the handlers start are listed by them.
  vexa_testing::flag_switch enumerate_{"2020-08-12 LIB-1127 handle device enumeration after initialization", true};
  host_frames::registry frames;
  // Ends between the sides and the frames: the video work the sides' end
  // left behind (a player opening its frame) runs while the frames stand.
  struct settled_at_end {
    ~settled_at_end() {
      video_rig::settle_video_executors();
      talk_fakes::quiesce();
    }
  } settled_;
  two_sides::pair sides;
};

}  // namespace video_call
