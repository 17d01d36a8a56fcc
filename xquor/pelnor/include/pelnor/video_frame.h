#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "pelnor/video_format.h"

namespace Pelnor {

// A picture, raw or encoded, always held through vexa::refc_obj. It carries
// no lock: a producer fills it completely before it hands it on.
class VideoFrame : public vexa::refc_obj_class {
public:
  // Bit of flags: the frame starts a new key frame.
  static constexpr uint32_t k_key_frame = 1;

  // Empty data, the default format, empty description, flags 0; timestamp
  // is the producer's to set.
  VideoFrame() = default;

  // The pixel bytes of a raw frame, or the bitstream of an encoded one.
  netbuf data;
  // Size and layout of data (for an encoded frame, the encoder's format).
  VideoFormat format;
  // Empty for raw frames; an encoder's codec text for the frames it makes.
  std::string description;
  uint32_t flags = 0;
  // Milliseconds of the monotonic clock when the camera path made the frame.
  uint64_t timestamp = 0;
};

using VideoFrameRef = vexa::refc_obj<VideoFrame>;

// A new frame of the given format over a copy of bytes.
VideoFrameRef makeFrame(const VideoFormat& format, const void* bytes, size_t length);

// The frame's data as one contiguous view; length 0 for an empty frame. The
// view stands while the frame's data is not changed.
struct FrameBytes {
  const uint8_t* data = nullptr;
  size_t length = 0;
};
FrameBytes frameBytes(const VideoFrame& frame);

}  // namespace Pelnor
