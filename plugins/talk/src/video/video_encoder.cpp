#include <exception>
#include <map>
#include <optional>
#include <string>

#include "base/core/refc_ex.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "pelnor/pixels.h"
#include "pelnor/video_codec.h"
#include "pelnor/video_format.h"
#include "talk/executors.h"
#include "talk/video_format_rows.h"
#include "talk/video_handler.h"
#include "talk/video_messages.h"
#include "video_flags.h"

namespace talk {

namespace {

const vexa::errlog& encoder_log() {
  static const vexa::errlog log("talk plugin - video");
  return log;
}

// A camera that has not delivered one drawn picture by then is taken to be
// held by another program.
constexpr int64_t k_camera_check_ms = 10000;

// JPEG takes packed pixels, everything else planar ones.
Pelnor::VideoFormat encoder_input(const std::string& codec_name, const codec_format& format) {
  const uint32_t code = codec_name.rfind("libjpeg", 0) == 0 ? Pelnor::fourcc("BGR4") : Pelnor::fourcc("YU12");
  return Pelnor::makeFormat(format.size.width, format.size.height, code);
}

Pelnor::CodecParameters encoder_parameters(const codec_format& format) {
  Pelnor::CodecParameters parameters;
  parameters.quality = static_cast<uint32_t>(format.first);
  parameters.interval = format.second;
  return parameters;
}

// The recording codec's format, read as strictly as the peer's rows are.
std::optional<codec_format> parse_recording_format(const video_codec_slot& codec) {
  return parse_codec_format(codec.format, codec_kind_of(codec.name));
}

}  // namespace

void video_handler::start_encoder_now(const video_codec_row& row) {
  if (capturing_) {
    encoder_log().log("encoder already active");
    return;
  }
  // Only a video this side asked for or agreed to turns its camera on.
  if (!consented_) {
    encoder_log().log("encoder_start without consent: dropped");
    return;
  }
  if (!choose_camera()) return;

  const auto name = row.find("CodecName");
  const auto format = row.find("CodecFormat");
  const auto size = row.find("VideoSize");
  if (name == row.end() || format == row.end() || size == row.end()) {
    encoder_log().log("encoder_start without CodecName, CodecFormat or VideoSize");
    return;
  }
  const video_codec_slot codec{name->second, format->second, size->second};
  // The row comes from the peer: nothing is kept, recorded or made from
  // sizes or parameters out of range.
  const std::optional<codec_format> parsed = parse_recording_format(codec);
  if (!parsed || !parse_video_size(codec.video_size)) {
    encoder_log().log(vexa::fmt("invalid encoder_start format %1%:%2% (%3%)")
                          .add(codec.name)
                          .add(codec.format)
                          .add(codec.video_size)
                          .str());
    return;
  }
  negotiation_.set_codec(Side::local, codec);

  local_recording_options_ = recording_options_message(row, Side::local);
  record_data(local_recording_options_);

  try {
    negotiation_.mark_local_formats();
  } catch (const std::exception& error) {
    encoder_log().log(vexa::fmt("cannot mark the formats in use: %1%").add(error.what()).str());
    return;
  }

  if (!create_encoder()) {
    encoder_log().log(vexa::fmt("could not create encoder [%1% - %2% - %3%]")
                          .add(codec.name)
                          .add(std::to_string(parsed->size.width) + "," + std::to_string(parsed->size.height))
                          .add(Pelnor::formatRate(encoder_parameters(*parsed)))
                          .str());
    return;
  }
  start_capture();
  // The preview shows the stream as the peer decodes it, so it follows a
  // capture that started.
  if (capturing_) start_player(Side::local);
}

void video_handler::stop_encoder_now() {
  if (capture_device_) {
    stop_capture();
  } else {
    encoder_log().log("no capture device");
  }
}

void video_handler::restart_encoder_now() {
  stop_encoder_now();
  // The peer asks for the stream again.
  send(write_message(player_start_message{}));
}

bool video_handler::create_encoder() {
  const video_codec_slot& codec = negotiation_.codec(Side::local);
  if (codec.name.empty()) {
    encoder_log().log("empty codec name when trying to create encoder");
    return false;
  }
  const std::optional<codec_format> parsed = parse_recording_format(codec);
  if (!parsed) return false;
  encoder_.reset();
  encoder_format_ = encoder_input(codec.name, *parsed);
  // A name of no codec of this bundle has no limits to check its
  // parameters against: no encoder, as for a name the library does not
  // know.
  if (codec_kind_of(codec.name) == video_codec_kind::unknown) return true;
  try {
    encoder_ = Pelnor::VideoCodec::createEncoder(codec.name, encoder_format_, encoder_parameters(*parsed), false);
  } catch (const std::exception&) {
    encoder_log().log("error occured while trying to create video encoder");
    return false;
  }
  return true;
}

void video_handler::start_capture() {
  if (capturing_) {
    encoder_log().log("already capturing");
    return;
  }
  if (!capture_device_) {
    encoder_log().log("no capture device");
    return;
  }
  if (!encoder_) {
    encoder_log().log("encoder is not valid");
    return;
  }
  encoder_log().log(vexa::fmt("starting capturing with %1%").add(capture_device_->name).str());
  // No options: the camera's default size, which every row is scaled from.
  capture_device_->configure(std::map<std::string, std::string>());
  capture_device_->startLater();
  // On the capture thread itself: the frame only queues there.
  capture_device_->frameSignal.connect(this, &video_handler::frame_arrived);
  const int32_t attempt = capture_attempt_.fetch_add(1) + 1;

  const vexa::refc_obj_ex<video_handler> weak(this);
  const vexa::fut<int> due = vexa::ptimer(vexa::relative_time() + k_camera_check_ms);
  due.then(get_executor(video_handler_work), vexa::runnable_of([weak, attempt] {
             const vexa::refc_obj<video_handler> handler = weak.lock();
             if (handler) handler.raw()->camera_check(attempt);
           }));
  capturing_ = true;
}

void video_handler::stop_capture() {
  if (!capturing_) {
    encoder_log().log("video capture device is not active");
    return;
  }
  if (capture_device_) {
    capture_device_->frameSignal.disconnect(this);
    capture_device_->stopLater();
    capture_device_->closeLater();
  }
  capturing_ = false;
  {
    // Pictures of this capture are not encoded after it.
    const std::lock_guard<std::mutex> hold(frames_lock_);
    waiting_frames_.clear();
  }
  stop_player_now(Side::local);
  set_camera_active(false);
  camera_shown_ = false;
  send(write_message(player_stop_message{}));
}

void video_handler::frame_arrived(const Pelnor::VideoFrameRef& frame) {
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    if (waiting_frames_.size() >= k_waiting_frames) {
      // The encoder is behind: the newest picture counts more than the
      // oldest.
      waiting_frames_.pop_front();
      ++dropped_frames_;
    }
    waiting_frames_.push_back(frame);
    if (encode_posted_) return;
    encode_posted_ = true;
  }
  const vexa::refc_obj<video_handler> self(this);
  vexa::start_call(get_executor(video_handler_work), [self] {
    self.raw()->encode_next_frame();
    return 0;
  });
}

void video_handler::encode_next_frame() {
  Pelnor::VideoFrameRef next;
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    if (waiting_frames_.empty()) {
      encode_posted_ = false;
      return;
    }
    next = waiting_frames_.front();
    waiting_frames_.pop_front();
  }
  try {
    on_frame(next);
  } catch (const std::exception& error) {
    encoder_log().log(vexa::fmt("video frame dropped: %1%").add(error.what()).str());
  }
  {
    const std::lock_guard<std::mutex> hold(frames_lock_);
    if (waiting_frames_.empty()) {
      encode_posted_ = false;
      return;
    }
  }
  // One picture per task, so that the peer's messages are not held up.
  const vexa::refc_obj<video_handler> self(this);
  vexa::start_call(get_executor(video_handler_work), [self] {
    self.raw()->encode_next_frame();
    return 0;
  });
}

void video_handler::on_frame(const Pelnor::VideoFrameRef& frame) {
  if (!frame || frame->data.empty()) {
    encoder_log().log("invalid frame");
    return;
  }
  if (!encoder_) {
    encoder_log().log("encoder is not valid");
    return;
  }
  Pelnor::VideoFrameRef picture = Pelnor::convertFrame(frame, encoder_format_.fourcc);
  if (picture) {
    picture = Pelnor::scaleFrame(picture, static_cast<uint32_t>(encoder_format_.width),
                                 static_cast<uint32_t>(encoder_format_.height));
  }
  // Peers before version 10 show VP8 pictures upside down (and, with the
  // v3 fix, mirrored); they are sent turned so that they arrive upright.
  if (picture && peer_version_ <= 9 && negotiation_.codec(Side::local).name.rfind("vp8", 0) == 0) {
    picture = Pelnor::rotateFrame(picture, 180);
    if (picture && video_flags::flip_for_v3()) picture = Pelnor::mirrorFrame(picture);
  }
  if (!picture || picture->data.empty()) {
    encoder_log().log("transformed frame is invalid");
    return;
  }

  Pelnor::VideoFrameRef encoded(new Pelnor::VideoFrame);
  try {
    encoder_->encode(picture, encoded);
  } catch (const std::exception&) {
    encoder_log().log("error occured while trying to encode video frame");
    return;
  }
  if (!encoded) return;
  // An empty packet too: a JPEG snapshot stream sends one between two
  // pictures.
  if (send_frames_) send(write_message(video_frame_message{encoded->data}));
  if (!encoded->data.empty()) decode_frame(encoded, Side::local);
}

void video_handler::camera_check(int32_t attempt) {
  if (camera_shown_ || !capturing_ || capture_attempt_ != attempt) return;
  if (video_flags::android_v4()) return;
  // A cancel (-1) that comes meanwhile wins.
  int32_t expected = attempt;
  if (attempt <= 0 || !capture_attempt_.compare_exchange_strong(expected, 0)) return;
  stop_capture();
  show_message("[]Unable to start camera. Please check if camera is being used by another program.");
}

}  // namespace talk
