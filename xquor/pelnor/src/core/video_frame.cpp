/*
 * Copies a caller's bytes into a new frame and reads a frame's bytes back as one block.
 */
#include "pelnor/video_frame.h"

#include <climits>
#include <cstring>

#include "base/core/exception.h"

namespace Pelnor {

VideoFrameRef makeFrame(const VideoFormat& format, const void* bytes, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) throw vexa::exception::function("makeFrame");
  VideoFrameRef frame(new VideoFrame);
  frame->format = format;
  // With length 0 nothing is copied, so bytes may then be null.
  if (length > 0) std::memcpy(frame->data.allocate_back(static_cast<int>(length)), bytes, length);
  return frame;
}

FrameBytes frameBytes(const VideoFrame& frame) {
  const char* data = nullptr;
  int length = 0;
  frame.data.whole(data, length);
  // Also keeps a negative length from becoming huge as size_t.
  if (length <= 0) return {};
  return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)};
}

}  // namespace Pelnor
