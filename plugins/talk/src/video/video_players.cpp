#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "base/core/geometry.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "pelnor/pixels.h"
#include "pelnor/video_codec.h"
#include "pelnor/video_format.h"
#include "pelnor/video_frame.h"
#include "talk/video_format_rows.h"
#include "talk/video_handler.h"
#include "video_flags.h"

namespace talk {

namespace {

const vexa::errlog& player_log() {
  static const vexa::errlog log("talk plugin - video");
  return log;
}

constexpr uint32_t k_player_fourcc = Pelnor::fourcc("BGR4");
constexpr int64_t k_player_bytes_per_pixel = 4;

size_t slot(Side side) { return static_cast<size_t>(side); }

std::string side_text(const char* line, Side side) { return vexa::fmt(line).add(side_name(side)).str(); }

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

quorjson::element image_value(const std::string& path, int32_t width, int32_t height) {
  // A negative side means no picture: the GUI gets no size at all.
  if (width < 0 || height < 0) width = height = 0;
  quorjson::element image;
  image["path"].make_string() = path;
  image["width"].make_number() = width;
  image["height"].make_number() = height;
  return image;
}

// What the session recording keeps of an encoded frame: its bytes as they
// came, then where they belong.
netbuf recording_copy(const netbuf& encoded, Side side) {
  netbuf copy;
  copy.append(encoded);
  vexa_packet<std::string>::push(copy, "_");
  vexa_packet<std::string>::push(copy, "video");
  vexa_packet<std::string>::push(copy, side_name(side));
  return copy;
}

// Peers before version 10 send VP8 pictures upside down, and this side
// turns its own before encoding for them: turned back here; the peer's
// pictures (and with the v3 fix our own too) come mirrored as well.
Pelnor::VideoFrameRef undo_old_peer_turn(const Pelnor::VideoFrameRef& decoded, Side side) {
  Pelnor::VideoFrameRef planar = Pelnor::convertFrame(decoded, Pelnor::fourcc("YU12"));
  Pelnor::VideoFrameRef turned = Pelnor::rotateFrame(planar, 180);
  Pelnor::VideoFrameRef packed = Pelnor::convertFrame(turned, k_player_fourcc);
  if (packed && (side == Side::remote || video_flags::flip_for_v3())) packed = Pelnor::mirrorFrame(packed);
  return packed;
}

}  // namespace

int32_t next_video_frame_number() {
  // Frame names are the GUI's keys for the whole process, so every player
  // start of every session takes a number of its own.
  static std::atomic<int32_t> next{0};
  return next.fetch_add(1);
}

void video_handler::start_player_now(Side side) {
  if (side == Side::local) {
    open_player(Side::local);
  } else {
    // The format choice ends in the host's start_remote_player.
    negotiation_.start_remote_player();
  }
}

void video_handler::open_player(Side side) {
  const size_t at = slot(side);
  const video_codec_slot codec = negotiation_.codec(side);
  video_size& size = play_size_[at];
  if (!take_play_size(codec.video_size, size)) return;

  bool made = false;
  if (codec.name.empty()) {
    player_log().log(side_text("empty codec name when trying to create %1% video decoder", side));
  } else {
    try {
      // A name the library does not know gives no decoder; the player still
      // runs and says so per frame.
      decoders_[at] = Pelnor::VideoCodec::createDecoder(codec.name, Pelnor::makeFormat(320, 240, k_player_fourcc),
                                                        Pelnor::makeFormat(size.width, size.height, k_player_fourcc),
                                                        false);
      made = true;
    } catch (const std::exception&) {
      player_log().log(side_text("error occured while trying to create %1% video decoder", side));
    }
  }
  if (!made) {
    player_log().log(side_text("failed to create %1% video decoder", side));
    return;
  }

  const std::string name = std::string("vf_") + side_name(side) + "_" + std::to_string(next_video_frame_number());
  if (frames_[at]) {
    frames_[at]->unregister();
    frames_[at].reset();
  }
  const int32_t extent[2] = {size.width, size.height};
  // The host keeps its own reference; the pointer it answers carries none
  // for us, so the holder's one reference is ours.
  frames_[at] = frame_ifc_ref(program_.raw()->frame_alloc(xapi_in<std::string>::local(), &name, extent, nullptr));
  publish(std::string("video.image.") + side_name(side), image_value(name, size.width, size.height));
  player_log().log(side_text("%1% player has started", side));
}

void video_handler::stop_player_now(Side side) {
  const size_t at = slot(side);
  if (frames_[at]) {
    frames_[at]->unregister();
    frames_[at].reset();
  }
  if (side == Side::local) {
    if (capturing_) stop_capture();
    encoder_.reset();
  }
  decoders_[at].reset();
  publish(std::string("video.image.") + side_name(side), image_value("", 0, 0));
  player_log().log(side_text("%1% player stopped", side));
  // A codec change waited for the peer's stop of its stream to ask for the
  // new format; the preview's stop is no such answer.
  if (side == Side::remote && negotiation_.take_pending_restart()) start_player(Side::remote);
}

void video_handler::decode_frame_now(const Pelnor::VideoFrameRef& frame, Side side) {
  const size_t at = slot(side);
  const video_codec_slot& codec = negotiation_.codec(side);
  if (!frame || frame->data.empty()) {
    // JPEG snapshots may come empty between two pictures; VP8 never does.
    if (ends_with(codec.name, "libvpx")) player_log().log("empty video frame");
    return;
  }

  Pelnor::VideoFrameRef input(new Pelnor::VideoFrame);
  input->data = frame->data;
  Pelnor::VideoFrameRef output(new Pelnor::VideoFrame);
  if (!decoders_[at]) {
    player_log().log(side_text("%1% decoder is not valid", side));
  } else {
    try {
      decoders_[at]->decode(input, output);
    } catch (const std::exception& error) {
      // A broken picture from the peer costs that picture only.
      player_log().log(vexa::fmt("could not decode %1% video frame: %2%").add(side_name(side)).add(error.what()).str());
      return;
    }
  }
  if (!output || output->data.size() < 1) {
    player_log().log("empty decoded frame");
    return;
  }

  if (peer_version_ <= 9 && codec.name.rfind("vp", 0) == 0) output = undo_old_peer_turn(output, side);
  if (!output || output->data.empty()) {
    player_log().log("encoded frame is null or empty");
    return;
  }

  record_data(recording_copy(frame->data, side));

  if (!frames_[at]) {
    player_log().log(side_text("invalid %1% image", side));
    return;
  }
  const video_size& size = play_size_[at];
  const Pelnor::FrameBytes pixels = Pelnor::frameBytes(*output);
  // The frame was made at the play size; a picture of any other size would
  // be written with a wrong stride, and a height of 0 has none.
  const int64_t expected = int64_t{size.width} * size.height * k_player_bytes_per_pixel;
  if (size.width <= 0 || size.height <= 0 || static_cast<int64_t>(pixels.length) != expected) {
    player_log().log("decoded frame size mismatch");
    return;
  }
  frames_[at]->write(vexa_abi::Rect{0, 0, size.width, size.height}, pixels.data,
                     static_cast<int32_t>(pixels.length / static_cast<size_t>(size.height)));
  frames_[at]->present_with(nullptr);

  if (side == Side::local && !camera_shown_) {
    set_camera_active(true);
    camera_shown_ = true;
  }
}

}  // namespace talk
