#pragma once

#include <memory>

#include "pelnor/video_codec.h"

namespace Pelnor::JPEG {

// Snapshots: at most one 320 x 240 baseline JPEG picture per snapshot
// interval of whole seconds.
class VideoEncoder : public Pelnor::VideoEncoder {
public:
  // A positive interval n is stored as -n and 0 as -1; the snapshot
  // interval is the negated member, so n gives one picture per n seconds.
  VideoEncoder(const CodecParameters& parameters, bool bottom_up);
  ~VideoEncoder() override;

  // Throws vexa::exception when libjpeg fails (the picture is dropped).
  void encode(const VideoFrameRef& input, VideoFrameRef& output) override;

private:
  struct state;
  std::unique_ptr<state> state_;
};

class VideoDecoder : public Pelnor::VideoDecoder {
public:
  // target: what decode hands out; a width or height of 0 keeps the
  // picture's own size (with rows padded to 4 bytes in "RGB3").
  VideoDecoder(const VideoFormat& target, bool bottom_up);
  ~VideoDecoder() override;

  bool canDecode(const std::string& codec) const override { return codec == "jpeg"; }
  // Throws vexa::exception "/pelnor/libjpeg_codec/decode:Error decoding
  // frame" for data libjpeg refuses, data that ends early and pictures
  // larger than 4096 x 4096; the next picture decodes.
  void decode(const VideoFrameRef& input, VideoFrameRef& output) override;

private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace Pelnor::JPEG
