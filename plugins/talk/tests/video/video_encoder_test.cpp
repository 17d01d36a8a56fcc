/*
 * Tests how the video handler starts, feeds and stops its encoder, using a camera the test drives
 * by hand. An encoder_side joins handler, camera and a clock that moves on demand: a test agrees
 * to video, starts a format row, ticks the camera, then reads the packets, log lines, preview and
 * GUI calls. Sent pictures are judged by decoding them with peer_decoder and comparing the result,
 * through psnr() or frame_number(), with the camera's own picture kept by frame_catcher. Most
 * steps end in settle(), because the handler works on its own executor and an earlier look could
 * miss the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/core/signals.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "log_lines.h"
#include "pelnor/video_codec.h"
#include "pelnor/video_format.h"
#include "pelnor/video_frame.h"
#include "talk/executors.h"
#include "talk/video_codec_table.h"
#include "talk/video_handler.h"
#include "talk/video_messages.h"
#include "talk/video_settings.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "video_rig.h"

namespace {

constexpr char k_flip_for_v3[] = "2021-02-18 QUORLUMVAR-5685 talk plugin flip local video when other side is v3";
constexpr char k_android_v4[] = "2021-12-08 QUORLUMVAR-5906 talk plugin v4 android";
constexpr char k_camera_busy[] = "Unable to start camera. Please check if camera is being used by another program.";
// psnr() derives its box sizes from these by whole division, so a decoded picture has to divide
// them evenly: 160x120 gives boxes of 2x2 pixels, 320x240 boxes of a single one.
constexpr int k_camera_width = 320;
constexpr int k_camera_height = 240;

// Rows are picked by position: index 0 is the VP8 row with id 1, index 1 a JPEG row with id 2.
// Each call gives a copy, so a test may change its row freely.
talk::video_codec_row vp8_row() { return talk::default_video_formats()[0]; }
talk::video_codec_row jpeg_row() { return talk::default_video_formats()[1]; }

// Keeps every picture the camera hands out, on the capture thread, as the
// handler gets it.
class frame_catcher final : public vexa::slotable_class {
public:
  // Runs on the capture thread while the test thread may be in frames(), hence the mutex in both.
  // Only the reference is kept, which holds the picture alive until the test compares it.
  void caught(const Pelnor::VideoFrameRef& frame) {
    const std::lock_guard<std::mutex> hold(mutex_);
    frames_.push_back(frame);
  }
  // Returns a copy of the list, so the caller can walk it without the lock while more pictures
  // arrive.
  std::vector<Pelnor::VideoFrameRef> frames() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
  }

private:
  std::mutex mutex_;
  std::vector<Pelnor::VideoFrameRef> frames_;
};

// A handler over a peer of the given version with one camera of its own,
// the user's agreement to video given, and the clock standing still.
class encoder_side {
public:
  // Version 10 stands for a current peer; the turn test passes 9 to get an old one.
  explicit encoder_side(int32_t peer_version = 10) : side_(peer_version), catcher_(new frame_catcher) {
    // The cameras live in one object shared by all tests, so every desk takes an id of its own:
    // enc-cam-1, enc-cam-2 and so on.
    static int serial = 0;
    id_ = "enc-cam-" + std::to_string(++serial);
    // The order matters: the handler has to be running before the camera is plugged to hear of it,
    // and the camera has to be known before it is made the preferred one, which is the one an
    // encoder start opens.
    side_.handler().start("");
    side_.settle();
    video_rig::cameras::get().plug(id_, "Encoder camera");
    side_.settle();
    talk::video_settings::instance()->set_preferred_video_capture_device(id_, &side_.program());
    camera_ = video_rig::cameras::get().device(id_);
    // Connected before any capture starts, so the n-th caught picture is the n-th one this camera
    // delivered. The tests rely on that when they pair packets with pictures by index.
    camera_->frameSignal.connect(catcher_.raw(), &frame_catcher::caught);
  }
  // The catcher leaves the signal before its reference is dropped. The camera is unplugged while
  // the handler still lives, and settle() lets the handler finish with the removal before the
  // members are destroyed.
  ~encoder_side() {
    camera_->frameSignal.disconnect(catcher_.raw());
    video_rig::cameras::get().unplug(id_);
    side_.settle();
  }
  encoder_side(const encoder_side&) = delete;
  encoder_side& operator=(const encoder_side&) = delete;

  video_rig::side& side() { return side_; }
  talk::video_handler& handler() { return side_.handler(); }
  vexa_testing::manual_clock& clock() { return clock_; }
  std::vector<Pelnor::VideoFrameRef> camera_frames() { return catcher_->frames(); }

  // The user agrees to video; what that sends is forgotten.
  void agree() {
    handler().request_stream();
    side_.settle();
    side_.transport().clear();
  }
  // Plays the peer's request for an encoder. Call agree() first, or the handler drops the start
  // for lack of consent.
  void start(const talk::video_codec_row& row) {
    handler().start_encoder(talk::encoder_start_message{row});
    side_.settle();
  }
  // The camera's start runs on the library's executor.
  bool camera_started() {
    return video_rig::wait_until([&] { return camera_->isCapturing(); });
  }
  // One picture from the camera, encoded and drawn.
  bool tick() {
    // Waits for the camera only when the handler captures. Tests that expect no camera call tick()
    // too, and would otherwise sit out the whole wait.
    if (handler().is_capturing()) {
      EXPECT_TRUE(camera_started());
    }
    // False when no camera took the tick, which is how tests prove that the camera is off.
    const bool delivered = video_rig::cameras::get().tick();
    side_.settle();
    return delivered;
  }
  // Moves the clock and returns once every timer due by then has fired and
  // what it posted has run.
  void advance(int64_t ms) {
    // The barrier must be made before the clock moves. With the clock at 0 and ms at 2000 it is
    // due at 2000, together with the last timers of interest; made afterwards it would be due at
    // 4000 on a clock that stands still, and the wait would run to its limit.
    const vexa::fut<int> barrier = vexa::ptimer(clock_.now() + ms);
    clock_.advance(ms);
    barrier.wait(60000, true);
    side_.settle();
  }

  // The encoded frames of the "video" packets sent, in order.
  std::vector<netbuf> video_packets() {
    std::vector<netbuf> frames;
    for (const netbuf& message : side_.sent_messages()) {
      // Messages are parsed back as a peer would read them, and other kinds, such as player_stop,
      // are skipped.
      const talk::video_message read = talk::read_video_message(message);
      if (const auto* video = std::get_if<talk::video_frame_message>(&read)) frames.push_back(video->frame);
    }
    return frames;
  }
  // Looks once and does not wait. Where the box is expected, wrap the call in wait_until(); where
  // none is expected, call it after advance(), which has already let the handler's work run.
  bool message_shown(const std::string& text) {
    for (const std::string& call : side_.calls().calls()) {
      if (call.rfind("message ", 0) == 0 && call.find(text) != std::string::npos) return true;
    }
    return false;
  }

private:
  // Declared ahead of side_, so the manual clock is in place before the handler is built and is
  // removed only after the handler is gone.
  vexa_testing::manual_clock clock_;
  video_rig::side side_;
  vexa::refc_obj<frame_catcher> catcher_;
  std::string id_;
  talk::camera_ref camera_;
};

// What the peer's player makes of the packets: BGRA pictures of one size.
class peer_decoder {
public:
  peer_decoder(const std::string& codec, int width, int height)
      : width_(width),
        height_(height),
        decoder_(Pelnor::VideoCodec::createDecoder(codec, Pelnor::makeFormat(320, 240, Pelnor::fourcc("BGR4")),
                                                   Pelnor::makeFormat(width, height, Pelnor::fourcc("BGR4")), false)) {}
  // Feed one decoder the packets of a stream in the order they were sent, since a VP8 frame may
  // build on earlier ones. The bytes are copied out because the output frame ends with this call.
  std::vector<uint8_t> decode(const netbuf& packet) {
    Pelnor::VideoFrameRef input(new Pelnor::VideoFrame);
    input->data = packet;
    Pelnor::VideoFrameRef output(new Pelnor::VideoFrame);
    decoder_->decode(input, output);
    const Pelnor::FrameBytes bytes = Pelnor::frameBytes(*output);
    return std::vector<uint8_t>(bytes.data, bytes.data + bytes.length);
  }
  int width() const { return width_; }
  int height() const { return height_; }

private:
  int width_;
  int height_;
  vexa::refc_obj<Pelnor::VideoDecoder> decoder_;
};

enum class turn {
  none,       // as the camera saw it
  half,       // rotated by 180 degrees
  half_flip,  // rotated and mirrored left to right: upside down
};

// How close a BGRA picture of width x height is to the camera's picture
// turned as said and scaled down by box averages, in dB.
double psnr(const std::vector<uint8_t>& picture, int width, int height, const Pelnor::VideoFrame& camera, turn how) {
  const Pelnor::FrameBytes raw = Pelnor::frameBytes(camera);
  const int sx = k_camera_width / width;
  const int sy = k_camera_height / height;
  double squares = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A rotation by 180 degrees reverses both axes, and the mirroring reverses x once more, so
      // half_flip leaves only y reversed. In a 160x120 picture, pixel (0,0) is compared with box
      // (159,119) for half and with box (0,119) for half_flip.
      const int cx = how == turn::half ? width - 1 - x : x;
      const int cy = how == turn::none ? y : height - 1 - y;
      // Blue, green and red only; the fourth byte, alpha, says nothing about the picture.
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int dy = 0; dy < sy; ++dy) {
          for (int dx = 0; dx < sx; ++dx) {
            sum += raw.data[((static_cast<size_t>(cy * sy + dy) * k_camera_width) + cx * sx + dx) * 4 + c];
          }
        }
        const double d = picture[(static_cast<size_t>(y) * width + x) * 4 + c] - sum / (sx * sy);
        squares += d * d;
      }
    }
  }
  const double mse = squares / (static_cast<double>(width) * height * 3);
  // Equal pictures have no error to divide by, so they get a fixed 99 dB. Otherwise higher is
  // closer: a mean squared error of 650.25 gives 20 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The frame number the camera drew into the top rows: 16 blocks of 20
// pixels, white for a set bit, most significant first.
uint32_t frame_number(const uint8_t* bgra, int width) {
  // Samples the green byte at the middle of each block in row 8: x is 10 for block 0 and 310 for
  // block 15, so the picture has to be at least 320 wide. White blocks 13 and 15 alone give binary
  // 101, which is 5. Testing against 128 leaves room for codec loss.
  uint32_t number = 0;
  for (int block = 0; block < 16; ++block) {
    const uint8_t green = bgra[(static_cast<size_t>(8) * width + block * 20 + 10) * 4 + 1];
    number = number << 1 | (green > 128 ? 1u : 0u);
  }
  return number;
}

// The local preview's picture as BGRA bytes.
std::vector<uint8_t> preview_pixels(encoder_side& desk, int width, int height) {
  std::vector<uint8_t> pixels;
  for (const host_frames::allocation& made : desk.side().frames().allocations()) {
    // Passes over buffers that were made but never presented. If several local ones were
    // presented, the last in the list wins; if none was, the result stays empty, which callers
    // read as no preview.
    if (made.name.rfind("vf_local_", 0) != 0 || made.made->presents() == 0) continue;
    pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    made.made->read(vexa_abi::Rect{0, 0, width, height}, pixels.data(), width * 4);
  }
  return pixels;
}

struct turn_case {
  const char* name;
  int32_t peer_version;
  bool jpeg;
  bool flip_fix;
  turn sent;
};

// Only VP8 pictures for an old peer are turned, and the flip flag changes just that case, from
// half to half_flip. JPEG goes out as the camera saw it for both peer versions.
TEST(VideoEncoder, OldPeersGetVp8PicturesTurnedAndThePreviewStaysUpright) {
  const std::vector<turn_case> cases = {
      {"current peer", 10, false, false, turn::none},
      {"current peer, v3 fix", 10, false, true, turn::none},
      {"old peer", 9, false, false, turn::half},
      {"old peer, v3 fix", 9, false, true, turn::half_flip},
      {"old peer, JPEG", 9, true, true, turn::none},
      {"current peer, JPEG", 10, true, false, turn::none},
  };
  for (const turn_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the desk is built and, being declared first, restored after it is gone, so the
    // handler sees one value for its whole life.
    vexa_testing::flag_switch flip(k_flip_for_v3, c.flip_fix);
    encoder_side desk(c.peer_version);
    desk.agree();
    desk.handler().set_send_frames(true);
    desk.start(c.jpeg ? jpeg_row() : vp8_row());
    ASSERT_TRUE(desk.handler().is_capturing());
    // A JPEG snapshot waits for its second.
    desk.advance(2000);
    ASSERT_TRUE(desk.tick());

    const std::vector<netbuf> packets = desk.video_packets();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_FALSE(packets[0].empty());
    const std::vector<Pelnor::VideoFrameRef> seen = desk.camera_frames();
    ASSERT_EQ(seen.size(), 1u);
    // The JPEG case is decoded at 160x120, so each of its pixels is compared with the average of
    // four camera pixels.
    peer_decoder peer(c.jpeg ? "libjpeg-normal" : "vp8-libvpx", c.jpeg ? 160 : 320, c.jpeg ? 120 : 240);
    const std::vector<uint8_t> decoded = peer.decode(packets[0]);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(peer.width()) * peer.height() * 4);
    // The colour bars lose some sharpness in the codecs; a wrong turn
    // puts other colours and the frame number's blocks in other places.
    const double expected = psnr(decoded, peer.width(), peer.height(), *seen[0], c.sent);
    // 19 dB allows an average error of roughly 29 out of 255 per colour byte, enough for codec
    // loss.
    EXPECT_GE(expected, 19.0);
    for (const turn how : {turn::none, turn::half, turn::half_flip}) {
      if (how != c.sent) {
        // The other turns must score at least 5 dB lower, about three times the squared error.
        // Without this a picture that looks alike in every position would pass.
        EXPECT_LT(psnr(decoded, peer.width(), peer.height(), *seen[0], how), expected - 5) << static_cast<int>(how);
      }
    }
    // The preview turns its own pictures back.
    const std::vector<uint8_t> preview = preview_pixels(desk, peer.width(), peer.height());
    ASSERT_FALSE(preview.empty());
    const double upright = psnr(preview, peer.width(), peer.height(), *seen[0], turn::none);
    EXPECT_GE(upright, 19.0);
    for (const turn how : {turn::half, turn::half_flip}) {
      EXPECT_LT(psnr(preview, peer.width(), peer.height(), *seen[0], how), upright - 5) << static_cast<int>(how);
    }
  }
}

// The gate is never opened in the first half, so a new handler must start with it closed. Pictures
// are still encoded, drawn and recorded then; only sending waits for set_send_frames(true).
TEST(VideoEncoder, WithTheSendGateClosedOnlyThePreviewAndTheRecordingGetPictures) {
  encoder_side desk;
  desk.agree();
  desk.start(vp8_row());
  ASSERT_TRUE(desk.tick());
  ASSERT_TRUE(desk.tick());
  EXPECT_TRUE(desk.video_packets().empty());
  EXPECT_EQ(desk.side().talk_text("video.camera.active"), "1");
  EXPECT_FALSE(preview_pixels(desk, 320, 240).empty());
  size_t local_copies = 0;
  // Taken by value because pop() consumes the fields it reads: first the side, then the kind, then
  // the mark.
  for (netbuf packet : desk.side().recorded().packets()) {
    std::string side, kind, mark;
    vexa_packet<std::string>::pop(packet, side);
    vexa_packet<std::string>::pop(packet, kind);
    vexa_packet<std::string>::pop(packet, mark);
    local_copies += side == "local" && kind == "video" && mark == "_";
  }
  EXPECT_EQ(local_copies, 2u);

  desk.handler().set_send_frames(true);
  desk.side().settle();
  ASSERT_TRUE(desk.tick());
  // One packet after three ticks: the two pictures taken while the gate was closed are not sent
  // later.
  EXPECT_EQ(desk.video_packets().size(), 1u);
}

struct refused_row_case {
  const char* name;
  std::function<void(talk::video_codec_row&)> change;
  std::vector<std::string> logged;
  // The row was taken as the stream's and announced to the recording.
  bool recorded;
};

// Each case spoils a single field of a valid VP8 row, so a refusal can only come from that field.
// Rows with a malformed format are refused before the recording hears of them; rows whose codec
// name makes no encoder fail later, after the announcement.
TEST(VideoEncoder, RowsThatMakeNoEncoderStartNoCamera) {
  const std::vector<refused_row_case> cases = {
      {"codec unknown to the library", [](talk::video_codec_row& row) { row["CodecName"] = "h264-openh264"; },
       {"encoder is not valid"}, true},
      {"empty codec name", [](talk::video_codec_row& row) { row["CodecName"] = ""; },
       {"empty codec name when trying to create encoder", "could not create encoder [ - 320,240 - 160/10]"}, true},
      {"bit rate out of range", [](talk::video_codec_row& row) { row["CodecFormat"] = "320,240/99999/10"; },
       {"invalid encoder_start format vp8-libvpx:320,240/99999/10 (320,240)"}, false},
      {"picture too large", [](talk::video_codec_row& row) { row["CodecFormat"] = "4000,240/160/10"; },
       {"invalid encoder_start format"}, false},
      {"format with a sign", [](talk::video_codec_row& row) { row["CodecFormat"] = "320,-240/160/10"; },
       {"invalid encoder_start format"}, false},
      {"video size without a comma", [](talk::video_codec_row& row) { row["VideoSize"] = "320"; },
       {"invalid encoder_start format"}, false},
      {"no codec format", [](talk::video_codec_row& row) { row.erase("CodecFormat"); },
       {"encoder_start without CodecName, CodecFormat or VideoSize"}, false},
  };
  for (const refused_row_case& c : cases) {
    SCOPED_TRACE(c.name);
    encoder_side desk;
    desk.agree();
    talk::video_codec_row row = vp8_row();
    c.change(row);
    vexa_testing::log_catcher lines({"talk plugin - video"});
    desk.start(row);
    for (const std::string& line : c.logged) EXPECT_TRUE(talk_fakes::logged(lines, line)) << line;
    EXPECT_FALSE(desk.handler().is_capturing());
    EXPECT_FALSE(desk.tick());
    // The peer is told nothing about a refused row, not even player_stop.
    EXPECT_TRUE(desk.side().sent_names().empty()) << ::testing::PrintToString(desk.side().sent_names());
    EXPECT_EQ(desk.side().recorded().packets().size(), c.recorded ? 1u : 0u);
    // No preview for a stream that does not run.
    EXPECT_NE(desk.side().talk_text("video.camera.active"), "1");
    for (const host_frames::allocation& made : desk.side().frames().allocations()) {
      EXPECT_NE(made.name.rfind("vf_local_", 0), 0u) << made.name;
    }
  }
}

enum class before_start {
  capturing,  // the encoder already runs
  never,      // the user never agreed to video in this call
  withdrawn,  // the user agreed, then ended the call
};

// A start is ignored while an encoder runs and when there is no standing consent. Consent that was
// withdrawn counts the same as consent never given.
TEST(VideoEncoder, StartsThatChangeNothing) {
  const struct {
    const char* name;
    before_start before;
    const char* logged;
  } cases[] = {
      {"already capturing", before_start::capturing, "encoder already active"},
      {"peer idle, never agreed", before_start::never, "encoder_start without consent: dropped"},
      {"agreement withdrawn", before_start::withdrawn, "encoder_start without consent: dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encoder_side desk;
    if (c.before == before_start::capturing) {
      desk.agree();
      desk.start(vp8_row());
      ASSERT_TRUE(desk.handler().is_capturing());
    } else if (c.before == before_start::withdrawn) {
      desk.agree();
      desk.handler().withdraw_consent();
    }
    // Forgets what the set-up sent and recorded, so that the empty lists below speak of the second
    // start alone.
    desk.side().transport().clear();
    desk.side().recorded().clear();
    vexa_testing::log_catcher lines({"talk plugin - video"});
    // A different row than the running one, which shows that a second start does not switch the
    // codec either.
    desk.start(jpeg_row());
    EXPECT_TRUE(talk_fakes::logged(lines, c.logged));
    EXPECT_FALSE(talk_fakes::logged(lines, "starting capturing"));
    EXPECT_EQ(desk.handler().is_capturing(), c.before == before_start::capturing);
    EXPECT_TRUE(desk.side().sent_names().empty()) << ::testing::PrintToString(desk.side().sent_names());
    EXPECT_TRUE(desk.side().recorded().packets().empty());
    if (c.before != before_start::capturing) {
      EXPECT_FALSE(desk.tick());
    }
  }
}

struct check_case {
  const char* name;
  bool android_fix;
  // Runs after the first start. A failed ASSERT inside leaves only this function, and the checks
  // after it still run.
  std::function<void(encoder_side&)> steps;
  bool message;
  bool capturing_after;
};

// The check falls due 10000 ms after a start. If no picture was drawn by then, the user gets the
// message, the peer gets player_stop and the capture ends; one drawn picture is enough to keep it.
TEST(VideoEncoder, TheCameraCheckStopsACameraThatShowedNothing) {
  const std::vector<check_case> cases = {
      {"nothing drawn", false, [](encoder_side& desk) { desk.advance(10000); }, true, false},
      {"a picture drawn", false,
       [](encoder_side& desk) {
         ASSERT_TRUE(desk.tick());
         desk.advance(10000);
       },
       false, true},
      {"a newer start", false,
       [](encoder_side& desk) {
         // The first start is at 0 and the second at 5000. At 10000 the first check falls due and
         // must leave the newer capture alone; at 15000 the second one stops it.
         desk.advance(5000);
         desk.handler().stop_encoder();
         desk.start(vp8_row());
         desk.advance(5000);
         // The first start's check came and went; the second one's is due.
         EXPECT_FALSE(desk.message_shown(k_camera_busy));
         EXPECT_TRUE(desk.handler().is_capturing());
         desk.advance(5000);
       },
       true, false},
      {"cancelled, then started again", false,
       [](encoder_side& desk) {
         // After cancel_capture() the capture started again outlives the 10000 ms although no
         // picture was drawn, and no message appears.
         desk.handler().cancel_capture();
         desk.side().settle();
         desk.start(vp8_row());
         desk.advance(10000);
       },
       false, true},
      {"android fix", true, [](encoder_side& desk) { desk.advance(10000); }, false, true},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch android(k_android_v4, c.android_fix);
    encoder_side desk;
    desk.agree();
    desk.start(vp8_row());
    ASSERT_TRUE(desk.handler().is_capturing());
    c.steps(desk);
    if (c.message) {
      EXPECT_TRUE(video_rig::wait_until([&] { return desk.message_shown(k_camera_busy); }));
      const std::vector<std::string> sent = desk.side().sent_names();
      ASSERT_FALSE(sent.empty());
      // Other messages may come before it, so only the last one is compared.
      EXPECT_EQ(sent.back(), "player_stop");
    } else {
      EXPECT_FALSE(desk.message_shown(k_camera_busy));
    }
    EXPECT_EQ(desk.handler().is_capturing(), c.capturing_after);
  }
}

TEST(VideoEncoder, AnEncoderBehindKeepsTheNewestTwoPicturesAndCountsTheRest) {
  encoder_side desk;
  desk.agree();
  desk.handler().set_send_frames(true);
  desk.start(vp8_row());
  ASSERT_TRUE(desk.handler().is_capturing());
  // Needed here because the loop below ticks the cameras directly and so misses the wait inside
  // desk.tick().
  ASSERT_TRUE(desk.camera_started());

  // The handler's executor is held while the camera delivers five pictures.
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  // Occupies the handler's executor until go_on is set, so delivered pictures pile up instead of
  // being encoded. The wait is bounded, so a failing test cannot block the executor for good.
  vexa::start_call(talk::get_executor(talk::video_handler_work), [&entered, released] {
    entered.set_value();
    released.wait_for(std::chrono::seconds(60));
    return 0;
  });
  // Pictures may come only once the blocking call is known to run; before that the handler could
  // still encode some of them and the count would vary.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Not desk.tick(), which would call settle() while the executor is still held.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(video_rig::cameras::get().tick());
  go_on.set_value();
  desk.side().settle();

  // Five delivered less the two kept makes three dropped.
  EXPECT_EQ(desk.handler().dropped_frames(), 3);
  const std::vector<Pelnor::VideoFrameRef> seen = desk.camera_frames();
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<netbuf> packets = desk.video_packets();
  ASSERT_EQ(packets.size(), 2u);
  peer_decoder peer("vp8-libvpx", 320, 240);
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::vector<uint8_t> decoded = peer.decode(packets[i]);
    ASSERT_EQ(decoded.size(), 320u * 240 * 4);
    // Packet 0 must carry the number of picture 3 and packet 1 that of picture 4, so the oldest
    // are dropped and the order is kept. The peer is a current one, so the number is not turned
    // away from the top rows.
    EXPECT_EQ(frame_number(decoded.data(), 320), frame_number(Pelnor::frameBytes(*seen[3 + i]).data, 320));
  }
}

TEST(VideoEncoder, StoppingAndRestartingTellThePeer) {
  {
    encoder_side desk;
    desk.agree();
    desk.start(vp8_row());
    ASSERT_TRUE(desk.tick());
    ASSERT_EQ(desk.side().talk_text("video.camera.active"), "1");
    desk.side().transport().clear();
    // This does not open the camera again by itself: it ends the capture and sends player_stop,
    // then player_start, in that order.
    desk.handler().restart_encoder();
    desk.side().settle();
    EXPECT_FALSE(desk.handler().is_capturing());
    EXPECT_EQ(desk.side().sent_names(), (std::vector<std::string>{"player_stop", "player_start"}));
    EXPECT_EQ(desk.side().talk_text("video.camera.active"), "0");
    // The camera is off: no picture comes any more.
    EXPECT_FALSE(desk.tick());
  }
  {
    // Without a camera ever chosen there is nothing to stop.
    video_rig::side bare;
    vexa_testing::log_catcher lines({"talk plugin - video"});
    // Consent was never given and no camera was opened, so the stop only logs a line and the peer
    // hears nothing.
    bare.handler().stop_encoder();
    bare.settle();
    EXPECT_TRUE(talk_fakes::logged(lines, "no capture device"));
    EXPECT_TRUE(bare.sent_names().empty());
  }
}

}  // namespace
