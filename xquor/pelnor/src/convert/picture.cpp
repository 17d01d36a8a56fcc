/*
 * Reserves the buffer of a new frame and gives checked access to a frame's bytes.
 */
#include "convert/picture.h"

#include <climits>

namespace Pelnor::picture {

uint8_t* new_frame(VideoFrameRef& out, int32_t w, int32_t h, uint32_t code, uint64_t size) {
  // The check precedes the cast to int below.
  if (size == 0 || size > static_cast<uint64_t>(INT_MAX)) return nullptr;
  out = VideoFrameRef(new VideoFrame);
  out->format = makeFormat(w, h, code);
  return reinterpret_cast<uint8_t*>(out->data.allocate_back(static_cast<int>(size)));
}

const uint8_t* bytes_at_least(const VideoFrame& frame, uint64_t need) {
  const FrameBytes bytes = frameBytes(frame);
  // Even with need 0, an empty frame gives null.
  if (bytes.length < need || bytes.length == 0) return nullptr;
  return bytes.data;
}

}  // namespace Pelnor::picture
