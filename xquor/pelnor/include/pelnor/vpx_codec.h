#pragma once

#include <memory>

#include "pelnor/video_codec.h"

namespace Pelnor::VPX {

// VP8 through libvpx for a real-time call: one pass, no look-ahead, error
// resilient, a key frame forced every `interval` frames.
class VideoEncoder : public Pelnor::VideoEncoder {
public:
  // Throws vexa::exception for a format other than "I420"/"YU12", an
  // interval of 0 (a negative one counts as its magnitude) or a libvpx
  // failure.
  VideoEncoder(const std::string& name, const CodecParameters& parameters, const VideoFormat& format);
  ~VideoEncoder() override;

  void encode(const VideoFrameRef& input, VideoFrameRef& output) override;

  // Frames counted so far: the presentation time base and key-frame clock.
  int32_t frameCounter() const;

private:
  struct state;
  std::unique_ptr<state> state_;
};

// VP8 pictures into "BGR4" or "RGB4".
class VideoDecoder : public Pelnor::VideoDecoder {
public:
  // Throws vexa::exception for another code ("ARGB" and "ABGR" included:
  // nothing would be written for them) or a libvpx failure.
  explicit VideoDecoder(uint32_t code);
  ~VideoDecoder() override;

  bool canDecode(const std::string& codec) const override { return codec == "vp8"; }
  // Key frames larger than 4096 x 4096 are refused before decoding.
  void decode(const VideoFrameRef& input, VideoFrameRef& output) override;

private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace Pelnor::VPX
