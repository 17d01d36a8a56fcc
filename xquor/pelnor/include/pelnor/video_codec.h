#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "pelnor/video_format.h"
#include "pelnor/video_frame.h"

namespace Pelnor {

// What configures an encoder. VP8: target rate in kbit/s and key-frame
// interval in frames; JPEG: quality 0..100 and the snapshot interval.
struct CodecParameters {
  uint32_t quality = 0;
  int32_t interval = 0;
};

struct CodecInfo {
  std::string name;
  VideoFormat format;
};

// "quality/interval", e.g. "160/10" or "70/-1".
std::string formatRate(const CodecParameters& parameters);
// "name/width,height/depth,code", e.g. "vp8/320,240/12,842093913".
std::string formatCodecInfo(const CodecInfo& info);

class VideoEncoder;
class VideoDecoder;

// An encoder or decoder of frames. One thread uses a codec at a time; only
// the reference count is shared.
class VideoCodec : public vexa::refc_obj_class {
public:
  explicit VideoCodec(std::string name) : name(std::move(name)) {}

  // Replaces the stored format; nothing else is reconfigured.
  virtual void setFormat(const VideoFormat& value) { format = value; }

  // An encoder for "vp8[?libvpx]", "libjpeg..." or "jpeg[?libjpeg]"; empty
  // when none can be made for the name, format and parameters. The last
  // argument is not used.
  static vexa::refc_obj<VideoEncoder> createEncoder(const std::string& name, const VideoFormat& format,
                                                     const CodecParameters& parameters, bool flag);
  // A decoder handing out target (VP8 takes its code only); flip turns the
  // JPEG decoder's rows bottom-up. Empty, with a "Create" log line, when
  // none can be made. The format argument is not used.
  static vexa::refc_obj<VideoDecoder> createDecoder(const std::string& name, const VideoFormat& format,
                                                     const VideoFormat& target, bool flip);

  std::string name;
  // What an encoder takes in, what a decoder hands out.
  VideoFormat format;
};

class VideoEncoder : public VideoCodec {
public:
  using VideoCodec::VideoCodec;

  // Replaces the stored parameters; nothing else is reconfigured.
  virtual void setParameters(const CodecParameters& value) { parameters = value; }

  // Encodes the raw frame input into output, a frame the caller allocated:
  // its data gets the compressed picture (empty: nothing to send for this
  // input), its description the codec text, flags bit 0 a key frame. An
  // empty input empties output. Throws vexa::exception on failure.
  virtual void encode(const VideoFrameRef& input, VideoFrameRef& output) = 0;

  virtual CodecInfo info() const { return {name, format}; }

  CodecParameters parameters;
};

class VideoDecoder : public VideoCodec {
public:
  using VideoCodec::VideoCodec;

  // Whether the decoder takes pictures of the codec named (whole name,
  // case-sensitive).
  virtual bool canDecode(const std::string& codec) const {
    (void)codec;
    return false;
  }

  // Decodes the one compressed picture of input into output, a frame the
  // caller allocated: its data and format are set. Throws vexa::exception
  // on failure.
  virtual void decode(const VideoFrameRef& input, VideoFrameRef& output) = 0;
};

}  // namespace Pelnor
