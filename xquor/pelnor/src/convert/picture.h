#pragma once

#include <cstdint>

#include "pelnor/video_frame.h"

namespace Pelnor::picture {

// Chroma plane sides of a planar picture; odd sides round up, as libvpx
// and the peers take them.
inline uint64_t chroma_side(int32_t side) { return (static_cast<uint64_t>(side) + 1) / 2; }
inline uint64_t planar_size(int32_t w, int32_t h) {
  return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) + 2 * chroma_side(w) * chroma_side(h);
}
// Bytes of a packed 4:2:2 picture: whole pixel pairs per row.
inline uint64_t packed422_size(int32_t w, int32_t h) { return chroma_side(w) * 4 * static_cast<uint64_t>(h); }

inline bool positive(int32_t w, int32_t h) { return w > 0 && h > 0; }

// A new frame {w, h, depth of code, code} whose data is size bytes reserved
// at once; null (and out left empty) when the size does not fit a buffer.
uint8_t* new_frame(VideoFrameRef& out, int32_t w, int32_t h, uint32_t code, uint64_t size);

// The frame's bytes when it holds at least need of them, else null.
const uint8_t* bytes_at_least(const VideoFrame& frame, uint64_t need);

}  // namespace Pelnor::picture
