#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "camera/camera_host.h"
#include "common/plugin-host/plugin_abi.h"
#include "log_lines.h"
#include "pelnor/pixels.h"
#include "pelnor/video_codec.h"
#include "pelnor/video_format.h"
#include "talk/video_codec_table.h"
#include "talk/video_handler.h"
#include "talk/video_messages.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "video_rig.h"

// The players of a video call: the frame each one draws into and the GUI
// shows by name, its decoder, what it tells the GUI, the pictures it draws
// (old peers' turned back), and the copies of the encoded pictures that
// go to the session recording.

namespace {

using talk::Side;
using pixels = std::vector<uint8_t>;

constexpr uint32_t k_bgra = Pelnor::fourcc("BGR4");
constexpr const char* k_flip_for_v3 = "2021-02-18 QUORLUMVAR-5685 talk plugin flip local video when other side is v3";

talk::video_codec_row vp8_row() { return talk::default_video_formats().at(0); }
talk::video_codec_row jpeg_row() { return talk::default_video_formats().at(1); }

// A peer's encoded pictures of the cameras' bars at the size of a row, the
// picture they were made from, and the last one as a decoder of its own
// makes it at that size.
struct encoded_bars {
  std::vector<Pelnor::VideoFrameRef> frames;
  pixels source;
  pixels decoded;
  const Pelnor::VideoFrameRef& last() const { return frames.back(); }
};

encoded_bars encode_bars(const talk::video_codec_row& row, size_t count = 1) {
  const talk::format_choice choice = talk::check_format_row(row);
  const int32_t width = choice.format.size.width, height = choice.format.size.height;
  const pixels bars = quor::camera::numbered_bars(7, 320, 240);
  const Pelnor::VideoFrameRef camera =
      Pelnor::makeFrame(Pelnor::makeFormat(320, 240, k_bgra), bars.data(), bars.size());
  const Pelnor::VideoFrameRef sized =
      Pelnor::scaleFrame(camera, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const bool jpeg = choice.kind == talk::video_codec_kind::jpeg;
  const uint32_t code = jpeg ? k_bgra : Pelnor::fourcc("YU12");
  const vexa::refc_obj<Pelnor::VideoEncoder> encoder = Pelnor::VideoCodec::createEncoder(
      row.at("CodecName"), Pelnor::makeFormat(width, height, code),
      Pelnor::CodecParameters{static_cast<uint32_t>(choice.format.first), choice.format.second}, false);
  EXPECT_TRUE(encoder);
  encoded_bars made;
  const Pelnor::FrameBytes source = Pelnor::frameBytes(*sized);
  made.source.assign(source.data, source.data + source.length);
  const Pelnor::VideoFrameRef input = Pelnor::convertFrame(sized, code);
  {
    // A snapshot is made once a whole snapshot interval has gone by since
    // the last one (or since the clock's start).
    std::optional<vexa_testing::manual_clock> clock;
    if (jpeg) clock.emplace();
    for (size_t n = 0; n < count && encoder; ++n) {
      if (clock) clock->advance((int64_t{choice.format.second} + 1) * 1000);
      Pelnor::VideoFrameRef encoded(new Pelnor::VideoFrame);
      encoder->encode(input, encoded);
      EXPECT_FALSE(encoded->data.empty());
      made.frames.push_back(encoded);
    }
  }
  const vexa::refc_obj<Pelnor::VideoDecoder> decoder = Pelnor::VideoCodec::createDecoder(
      row.at("CodecName"), Pelnor::makeFormat(320, 240, k_bgra), Pelnor::makeFormat(width, height, k_bgra), false);
  EXPECT_TRUE(decoder);
  for (const Pelnor::VideoFrameRef& encoded : made.frames) {
    if (!decoder || encoded->data.empty()) break;
    Pelnor::VideoFrameRef output(new Pelnor::VideoFrame);
    decoder->decode(encoded, output);
    const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*output);
    made.decoded.assign(bytes.data, bytes.data + bytes.length);
  }
  if (made.frames.empty()) made.frames.push_back(Pelnor::VideoFrameRef(new Pelnor::VideoFrame));
  return made;
}

Pelnor::VideoFrameRef empty_frame() { return Pelnor::VideoFrameRef(new Pelnor::VideoFrame); }

using video_rig::psnr;

// How a picture shows its source.
enum class turn { none, mirrored, upside_down, half_turn };

pixels turned(const pixels& picture, int32_t width, int32_t height, turn how) {
  if (how == turn::none) return picture;
  pixels out(picture.size());
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const bool flips_x = how == turn::half_turn || how == turn::mirrored;
      const int32_t from_x = flips_x ? width - 1 - x : x;
      const int32_t from_y = how == turn::mirrored ? y : height - 1 - y;
      const size_t to = (size_t(y) * width + x) * 4, from = (size_t(from_y) * width + from_x) * 4;
      std::copy_n(picture.begin() + ptrdiff_t(from), 4, out.begin() + ptrdiff_t(to));
    }
  }
  return out;
}

std::string image_state(video_rig::side& side, Side which) {
  return side.talk_node().get(std::string("video.image.") + talk::side_name(which)).to_javascript();
}

std::string image_json(const std::string& path, int width, int height) {
  return "{\"height\":" + std::to_string(height) + ",\"path\":\"" + path + "\",\"width\":" + std::to_string(width) +
         "}";
}

// The frames a side allocated for one player, oldest first.
std::vector<host_frames::allocation> player_frames(video_rig::side& side, Side which) {
  const std::string prefix = std::string("vf_") + talk::side_name(which) + "_";
  std::vector<host_frames::allocation> found;
  for (const host_frames::allocation& made : side.frames().allocations()) {
    if (made.name.rfind(prefix, 0) == 0) found.push_back(made);
  }
  return found;
}

// The references a frame has.
int32_t references(const host_frames::allocation& frame) {
  const int32_t count = frame.made->add_ref() - 1;
  frame.made->release();
  return count;
}

pixels drawn(const host_frames::allocation& frame) {
  pixels out(size_t(frame.width) * frame.height * 4);
  frame.made->read(vexa_abi::Rect{0, 0, frame.width, frame.height}, out.data(), frame.width * 4);
  return out;
}

// The peer offered rows and asked to stream with one of them: this side
// picks the row and starts its remote player.
void play_peer(video_rig::side& side, const talk::video_format_list& offer, const talk::video_codec_row& wanted) {
  side.handler().receive_my_formats({offer});
  side.handler().set_playback_codec({wanted.at("CodecFormat"), wanted.at("CodecName")});
  side.handler().start_player(Side::remote);
  side.settle();
}

void play_peer(video_rig::side& side, const talk::video_codec_row& wanted) {
  play_peer(side, talk::default_video_formats(), wanted);
}

void decode(video_rig::side& side, const Pelnor::VideoFrameRef& frame, Side which) {
  side.handler().decode_frame(frame, which);
  side.settle();
}

void decode_all(video_rig::side& side, const encoded_bars& pictures, Side which) {
  for (const Pelnor::VideoFrameRef& frame : pictures.frames) side.handler().decode_frame(frame, which);
  side.settle();
}

// How many pictures of a row a player gets to show a still picture well.
size_t stream_length(const talk::video_codec_row& row) {
  return talk::check_format_row(row).kind == talk::video_codec_kind::vp8 ? 10 : 1;
}

// What a "rec.data" copy of an encoded picture says: its bytes and the
// stream it belongs to.
struct recording_copy {
  std::string bytes;
  std::string side;
  std::string codec;
  std::string separator;
};

recording_copy read_copy(netbuf packet) {
  recording_copy read;
  vexa_packet<std::string>::pop(packet, read.side);
  vexa_packet<std::string>::pop(packet, read.codec);
  vexa_packet<std::string>::pop(packet, read.separator);
  read.bytes = packet.to_string();
  return read;
}

// The "rec.data" copies of pictures among what the recording was handed
// (the streams' options are left out).
std::vector<recording_copy> picture_copies(video_rig::side& side) {
  std::vector<recording_copy> copies;
  for (const netbuf& packet : side.recorded().packets()) {
    recording_copy read = read_copy(packet);
    if (read.separator == "_") copies.push_back(read);
  }
  return copies;
}

// The values "video.camera.active" takes, in order.
class camera_marks final : public plugin_abi::state_notify_ifc {
public:
  explicit camera_marks(plugin_abi::state_ref node) : node_(std::move(node)) {
    node_.notify_add("video.camera.active", this, false);
  }
  ~camera_marks() { node_.notify_remove("video.camera.active", this); }
  camera_marks(const camera_marks&) = delete;
  camera_marks& operator=(const camera_marks&) = delete;

  void add_ref() override {}
  void release() override {}
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>* value_table,
               const void* value) override {
    quorjson::element read;
    if (value_table) xapi_in<quorjson::element>::make(value_table, value, read);
    const std::lock_guard<std::mutex> hold(mutex_);
    values_.push_back(read.to_stdstring());
  }
  std::vector<std::string> values() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return values_;
  }

private:
  const plugin_abi::state_ref node_;
  std::mutex mutex_;
  std::vector<std::string> values_;
};

// A side whose camera runs: a camera plugged in once the handler listens,
// and the peer's "encoder_start" for a stream this side agreed to send.
class capturing_side {
public:
  explicit capturing_side(int32_t peer_version = 10) : desk(peer_version) {
    desk.handler().start("");
    desk.settle();
    video_rig::cameras::get().plug(k_camera, "Players camera");
    desk.settle();
  }
  ~capturing_side() {
    desk.handler().cancel_capture();
    desk.settle();
    video_rig::cameras::get().unplug(k_camera);
  }
  capturing_side(const capturing_side&) = delete;
  capturing_side& operator=(const capturing_side&) = delete;

  void start_camera(const talk::video_codec_row& row) {
    desk.handler().request_stream();
    desk.handler().start_encoder({row});
    desk.settle();
    ASSERT_TRUE(desk.handler().is_capturing());
  }
  // Pictures from the camera, each encoded and previewed before the next.
  // The camera opens on threads of the library's own, so the first
  // picture waits for it.
  void capture(int count) {
    for (int n = 0; n < count; ++n) {
      ASSERT_TRUE(video_rig::wait_until([] { return video_rig::cameras::get().tick(); }));
      desk.settle();
    }
  }

  video_rig::side desk;

private:
  static constexpr const char* k_camera = "cam-players";
};

// How the preview shows the camera: the turn under which some picture of
// the moving bars matches it best, and how well.
struct best_match {
  turn how = turn::none;
  double db = 0;
  double next_turn_db = 0;  // the best match under any other turn
};

// The camera numbers its pictures from 0 at every start; the preview shows
// one of the first few.
best_match match_bars(const pixels& shown, int32_t width, int32_t height, uint32_t pictures) {
  std::map<turn, double> best;
  for (uint32_t number = 0; number < pictures; ++number) {
    const pixels bars = quor::camera::numbered_bars(number, width, height);
    for (const turn how : {turn::none, turn::mirrored, turn::upside_down, turn::half_turn}) {
      best[how] = std::max(best[how], psnr(shown, turned(bars, width, height, how)));
    }
  }
  best_match found;
  for (const auto& [how, db] : best) {
    if (db > found.db) {
      found.next_turn_db = found.db;
      found.how = how;
      found.db = db;
    } else {
      found.next_turn_db = std::max(found.next_turn_db, db);
    }
  }
  return found;
}

TEST(VideoPlayers, EveryStartDrawsIntoANewlyNamedFrameAndLetsTheOldNameGo) {
  video_rig::side desk;
  play_peer(desk, vp8_row());
  play_peer(desk, vp8_row());
  const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].name, frames[1].name);
  // Numbers come from one counter of the process, growing with each start.
  EXPECT_LT(std::stoi(frames[0].name.substr(10)), std::stoi(frames[1].name.substr(10)));
  EXPECT_EQ(frames[0].made->unregistered(), 1);
  EXPECT_EQ(frames[1].made->unregistered(), 0);
  EXPECT_EQ(image_state(desk, Side::remote), image_json(frames[1].name, 320, 240));
  // The player holds one reference to its frame and lets it go with the
  // name.
  EXPECT_EQ(references(frames[0]) + 1, references(frames[1]));
}

TEST(VideoPlayers, TheChosenRowSizesFrameAndDecoderAndThePictureArrivesIntact) {
  struct Case {
    const char* name;
    talk::video_codec_row row;
    int32_t width, height;
  };
  const Case cases[] = {
      {"VP8", vp8_row(), 320, 240},
      {"JPEG snapshot", jpeg_row(), 160, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    video_rig::side desk;
    play_peer(desk, c.row);
    const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, c.width);
    EXPECT_EQ(frames[0].height, c.height);
    EXPECT_EQ(image_state(desk, Side::remote), image_json(frames[0].name, c.width, c.height));

    const encoded_bars picture = encode_bars(c.row, stream_length(c.row));
    decode_all(desk, picture, Side::remote);
    EXPECT_EQ(frames[0].made->presents(), static_cast<int>(picture.frames.size()));
    // Drawn as decoded, pixel for pixel, and that is the bars (the
    // conversion to the codec's colours alone costs a few dB on them).
    const pixels shown = drawn(frames[0]);
    EXPECT_EQ(psnr(shown, picture.decoded), video_rig::k_identical_db);
    EXPECT_GE(psnr(shown, picture.source), 18.0);
    // The camera mark is the local preview's alone.
    EXPECT_EQ(desk.talk_text("video.camera.active"), "0");
  }
}

TEST(VideoPlayers, AStoppedPlayerShowsNothingAndDrawsNoMore) {
  video_rig::side desk;
  play_peer(desk, vp8_row());
  const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
  ASSERT_EQ(frames.size(), 1u);
  const int32_t playing = references(frames[0]);
  desk.handler().stop_player(Side::remote);
  desk.settle();
  EXPECT_EQ(player_frames(desk, Side::remote).size(), 1u);
  EXPECT_EQ(frames[0].made->unregistered(), 1);
  EXPECT_EQ(references(frames[0]), playing - 1);
  EXPECT_EQ(image_state(desk, Side::remote), image_json("", 0, 0));

  vexa_testing::log_catcher lines({"talk plugin - video"});
  decode(desk, encode_bars(vp8_row()).last(), Side::remote);
  EXPECT_TRUE(talk_fakes::logged(lines, "remote decoder is not valid"));
  EXPECT_EQ(frames[0].made->presents(), 0);
  EXPECT_TRUE(picture_copies(desk).empty());
}

TEST(VideoPlayers, APlayerWithoutAUsablePlaySizeStartsNothing) {
  {
    // Before any encoder start the local stream has no size at all.
    vexa_testing::log_catcher lines;
    video_rig::side desk;
    desk.handler().start_player(Side::local);
    desk.settle();
    EXPECT_TRUE(talk_fakes::logged(lines, "invalid play size (-1 - -1)"));
    EXPECT_TRUE(player_frames(desk, Side::local).empty());
    EXPECT_TRUE(desk.talk_node().get("video.image.local").is_null());
  }
  // A peer's row whose size does not hold is never played.
  for (const char* size : {"320240", "320,240,1", "0,240", "-320,240", "320, 240", "4000,240", ""}) {
    SCOPED_TRACE(size);
    video_rig::side desk;
    talk::video_codec_row row = vp8_row();
    row["VideoSize"] = size;
    play_peer(desk, {row}, row);
    EXPECT_TRUE(player_frames(desk, Side::remote).empty());
    const std::vector<std::string> sent = desk.sent_names();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "encoder_start"), 0);
  }
}

TEST(VideoPlayers, ADecoderThatCannotBeMadeEndsTheStartAnUnknownCodecPlaysNothing) {
  struct Case {
    const char* codec;
    std::vector<std::string> logged;
    bool plays;
  };
  const Case cases[] = {
      {"", {"empty codec name when trying to create remote video decoder", "failed to create remote video decoder"},
       false},
      {"h264", {"remote decoder is not valid", "empty decoded frame"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    vexa_testing::log_catcher lines({"talk plugin - video"});
    video_rig::side desk;
    talk::video_codec_row wanted = vp8_row();
    wanted["CodecName"] = c.codec;
    // No row of that name: the first usable one gives the size, the name
    // stays.
    play_peer(desk, talk::default_video_formats(), wanted);
    const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
    ASSERT_EQ(frames.size(), c.plays ? 1u : 0u);
    decode(desk, encode_bars(vp8_row()).last(), Side::remote);
    for (const std::string& line : c.logged) EXPECT_TRUE(talk_fakes::logged(lines, line)) << line;
    if (c.plays) {
      EXPECT_EQ(frames[0].made->presents(), 0);
    }
    EXPECT_TRUE(picture_copies(desk).empty());
  }
}

TEST(VideoPlayers, AnEmptyPictureIsDroppedAndOnlyVp8CountsItAsAFault) {
  struct Case {
    const char* name;
    talk::video_codec_row row;
    bool logged;
  };
  const Case cases[] = {
      {"VP8", vp8_row(), true},
      {"JPEG", jpeg_row(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    video_rig::side desk;
    play_peer(desk, c.row);
    vexa_testing::log_catcher lines({"talk plugin - video"});
    decode(desk, empty_frame(), Side::remote);
    EXPECT_EQ(talk_fakes::logged(lines, "empty video frame"), c.logged);
    const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].made->presents(), 0);
    EXPECT_TRUE(picture_copies(desk).empty());
  }
}

TEST(VideoPlayers, TheRecordingGetsEachPictureAsItArrivedWithItsStream) {
  video_rig::side desk;
  play_peer(desk, vp8_row());
  const encoded_bars pictures = encode_bars(vp8_row(), 3);
  decode_all(desk, pictures, Side::remote);
  const std::vector<recording_copy> copies = picture_copies(desk);
  ASSERT_EQ(copies.size(), pictures.frames.size());
  for (size_t n = 0; n < copies.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(copies[n].bytes, pictures.frames[n]->data.to_string());
    EXPECT_EQ(copies[n].codec, "video");
    EXPECT_EQ(copies[n].side, "remote");
  }
}

TEST(VideoPlayers, WithoutAFrameFromTheHostThePictureIsRecordedButNotDrawn) {
  video_rig::side desk;
  {
    // A host without a GUI hands out no frames.
    const plugin_abi_frame_alloc_fn hook = g_plugin_abi_impl_frame_alloc;
    g_plugin_abi_impl_frame_alloc = nullptr;
    play_peer(desk, vp8_row());
    g_plugin_abi_impl_frame_alloc = hook;
  }
  const std::string state = image_state(desk, Side::remote);
  EXPECT_NE(state.find("\"width\":320"), std::string::npos) << state;
  vexa_testing::log_catcher lines({"talk plugin - video"});
  decode(desk, encode_bars(vp8_row()).last(), Side::remote);
  EXPECT_TRUE(talk_fakes::logged(lines, "invalid remote image"));
  EXPECT_EQ(picture_copies(desk).size(), 1u);
}

TEST(VideoPlayers, APictureOfAnotherSizeThanThePlayersIsNotDrawn) {
  // The peer offers VP8 at 160x120 but sends its pictures at 320x240.
  talk::video_codec_row small = vp8_row();
  small["CodecFormat"] = "160,120/160/10";
  small["VideoSize"] = "160,120";
  video_rig::side desk;
  play_peer(desk, {small}, small);
  const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].width, 160);

  vexa_testing::log_catcher lines({"talk plugin - video"});
  decode(desk, encode_bars(vp8_row()).last(), Side::remote);
  EXPECT_TRUE(talk_fakes::logged(lines, "decoded frame size mismatch"));
  EXPECT_EQ(frames[0].made->presents(), 0);
  // The recording keeps what came, drawn or not.
  EXPECT_EQ(picture_copies(desk).size(), 1u);
}

TEST(VideoPlayers, OldPeersVp8PicturesAreTurnedBack) {
  struct Case {
    int32_t peer_version;
    talk::video_codec_row row;
    bool flip_for_v3;
    turn expected;
  };
  // An old peer sends VP8 turned by half a turn; the remote picture is
  // mirrored as well, flag or not.
  const Case cases[] = {
      {9, vp8_row(), false, turn::upside_down},
      {9, vp8_row(), true, turn::upside_down},
      {3, vp8_row(), false, turn::upside_down},
      {10, vp8_row(), false, turn::none},
      {9, jpeg_row(), false, turn::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.peer_version << " " << c.row.at("CodecName") << " " << c.flip_for_v3);
    const vexa_testing::flag_switch flip(k_flip_for_v3, c.flip_for_v3);
    video_rig::side desk(c.peer_version);
    play_peer(desk, c.row);
    const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
    ASSERT_EQ(frames.size(), 1u);
    const encoded_bars picture = encode_bars(c.row, stream_length(c.row));
    decode_all(desk, picture, Side::remote);
    ASSERT_EQ(frames[0].made->presents(), static_cast<int>(picture.frames.size()));
    // The turn is told by the picture it matches best, by far: the colour
    // conversions around the turn cost a few dB, a wrong turn much more.
    const pixels shown = drawn(frames[0]);
    const double matched = psnr(shown, turned(picture.decoded, frames[0].width, frames[0].height, c.expected));
    EXPECT_GE(matched, 25.0);
    for (const turn other : {turn::none, turn::mirrored, turn::upside_down, turn::half_turn}) {
      if (other == c.expected) continue;
      EXPECT_LT(psnr(shown, turned(picture.decoded, frames[0].width, frames[0].height, other)), matched - 5.0)
          << static_cast<int>(other);
    }
  }
}

TEST(VideoPlayers, ACodecChangeStartsThePlayerAgainOnceThePeerStopped) {
  video_rig::side desk;
  play_peer(desk, vp8_row());
  // The peer's list came back numbered from 0: the first JPEG row is "1".
  desk.handler().change_codec("1", Side::remote);
  desk.settle();
  ASSERT_EQ(desk.sent_names().back(), "encoder_stop");
  ASSERT_EQ(player_frames(desk, Side::remote).size(), 1u);

  // The preview stopping meanwhile (the peer changed what it watches at
  // the same time) is no answer: asking now, while the peer still sends
  // the old format, would lose the new one.
  desk.handler().stop_player(Side::local);
  desk.settle();
  EXPECT_EQ(desk.sent_names().back(), "encoder_stop");
  EXPECT_EQ(player_frames(desk, Side::remote).size(), 1u);

  // The peer's "player_stop" stops the player; the change waited for it.
  desk.handler().stop_player(Side::remote);
  desk.settle();
  const std::vector<host_frames::allocation> frames = player_frames(desk, Side::remote);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].width, 160);
  EXPECT_EQ(frames[1].height, 120);
  EXPECT_EQ(image_state(desk, Side::remote), image_json(frames[1].name, 160, 120));
  EXPECT_EQ(desk.sent_names().back(), "encoder_start");

  // Once restarted, a stop stays a stop.
  desk.handler().stop_player(Side::remote);
  desk.settle();
  EXPECT_EQ(player_frames(desk, Side::remote).size(), 2u);
  EXPECT_EQ(image_state(desk, Side::remote), image_json("", 0, 0));
}

TEST(VideoPlayers, ThePreviewShowsTheCameraAndMarksItOncePerCapture) {
  capturing_side side;
  camera_marks marks(side.desk.talk_node());
  for (int capture = 0; capture < 2; ++capture) {
    SCOPED_TRACE(capture);
    side.start_camera(vp8_row());
    const std::vector<host_frames::allocation> frames = player_frames(side.desk, Side::local);
    ASSERT_EQ(frames.size(), size_t(capture) + 1);
    const host_frames::allocation& preview = frames.back();
    EXPECT_EQ(image_state(side.desk, Side::local), image_json(preview.name, 320, 240));
    side.capture(4);
    EXPECT_EQ(preview.made->presents(), 4);
    EXPECT_EQ(side.desk.talk_text("video.camera.active"), "1");

    side.desk.handler().stop_encoder();
    side.desk.settle();
    EXPECT_EQ(preview.made->unregistered(), 1);
    EXPECT_EQ(image_state(side.desk, Side::local), image_json("", 0, 0));
    EXPECT_EQ(side.desk.talk_text("video.camera.active"), "0");
  }
  const std::vector<std::string> seen = marks.values();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "1"), 2) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), "0");
}

TEST(VideoPlayers, TheRecordingKeepsTheOwnPicturesAlsoWhileNoneAreSent) {
  capturing_side side;
  side.start_camera(vp8_row());
  side.capture(3);
  const std::vector<recording_copy> copies = picture_copies(side.desk);
  ASSERT_EQ(copies.size(), 3u);
  for (const recording_copy& copy : copies) {
    EXPECT_FALSE(copy.bytes.empty());
    EXPECT_EQ(copy.codec, "video");
    EXPECT_EQ(copy.side, "local");
  }
  const std::vector<std::string> sent = side.desk.sent_names();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "video"), 0) << ::testing::PrintToString(sent);
}

TEST(VideoPlayers, StoppingThePreviewStopsTheCamera) {
  capturing_side side;
  side.start_camera(vp8_row());
  side.capture(1);
  side.desk.handler().stop_player(Side::local);
  side.desk.settle();
  EXPECT_FALSE(side.desk.handler().is_capturing());
  EXPECT_EQ(side.desk.sent_names().back(), "player_stop");
  EXPECT_EQ(side.desk.talk_text("video.camera.active"), "0");
  EXPECT_EQ(image_state(side.desk, Side::local), image_json("", 0, 0));
  // The camera closes, and what it still delivers meanwhile goes nowhere.
  const size_t copies = picture_copies(side.desk).size();
  EXPECT_TRUE(video_rig::wait_until([] { return !video_rig::cameras::get().tick(); }));
  side.desk.settle();
  EXPECT_EQ(picture_copies(side.desk).size(), copies);
}

TEST(VideoPlayers, AnOldPeersStreamPreviewsUpright) {
  // The pictures go out turned for the old peer and come back upright in
  // the preview, mirrored or not.
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    const vexa_testing::flag_switch flip_for_v3(k_flip_for_v3, flip);
    capturing_side side(9);
    side.start_camera(vp8_row());
    side.capture(10);
    const std::vector<host_frames::allocation> frames = player_frames(side.desk, Side::local);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].made->presents(), 10);
    const best_match found = match_bars(drawn(frames[0]), 320, 240, 10);
    EXPECT_EQ(found.how, turn::none);
    EXPECT_GE(found.db, 18.0);
    EXPECT_LT(found.next_turn_db, found.db - 5.0);
  }
}

}  // namespace
