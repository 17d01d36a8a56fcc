#include <cstring>
#include <vector>

#include "convert/picture.h"
#include "pelnor/pixels.h"

namespace Pelnor {

namespace {

constexpr uint32_t k_i420 = fourcc("I420"), k_yu12 = fourcc("YU12"), k_rgb3 = fourcc("RGB3"),
                   k_rgb4 = fourcc("RGB4"), k_bgr4 = fourcc("BGR4");

using picture::chroma_side;

// Bilinear scaling in single precision of a plane of samples `channels`
// bytes apart. The step (w - 1) / W keeps the last output column and row
// short of the source's last ones; a neighbour past the edge (a source of
// one column or row) stands in for itself with weight 0.
void scale_plane(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H, int channels) {
  const float sx = static_cast<float>(w - 1) / static_cast<float>(W);
  const float sy = static_cast<float>(h - 1) / static_cast<float>(H);
  const uint64_t stride = static_cast<uint64_t>(w) * channels;
  // The columns' places and weights are the same on every row.
  struct column {
    uint32_t left, right;
    float ax;
  };
  std::vector<column> columns(W);
  for (uint32_t x = 0; x < W; ++x) {
    const float fx = static_cast<float>(x) * sx;
    uint32_t ix = static_cast<uint32_t>(fx);
    if (ix > w - 1) ix = w - 1;
    columns[x] = {ix * channels, (ix + 1 < w ? ix + 1 : ix) * channels, fx - static_cast<float>(ix)};
  }
  for (uint32_t y = 0; y < H; ++y) {
    const float fy = static_cast<float>(y) * sy;
    uint32_t iy = static_cast<uint32_t>(fy);
    if (iy > h - 1) iy = h - 1;
    const float ay = fy - static_cast<float>(iy);
    const uint32_t iy1 = iy + 1 < h ? iy + 1 : iy;
    const uint8_t* row0 = src + iy * stride;
    const uint8_t* row1 = src + iy1 * stride;
    for (const column& col : columns) {
      const float ax = col.ax;
      for (int c = 0; c < channels; ++c) {
        const float value = row0[col.left + c] * (1 - ax) * (1 - ay) + row0[col.right + c] * ax * (1 - ay) +
                            row1[col.left + c] * (1 - ax) * ay + row1[col.right + c] * ax * ay;
        *dst++ = static_cast<uint8_t>(value);
      }
    }
  }
}

// Fixed-point scaling of 4-byte pixels with the corners of source and
// output coinciding. A target side of 1 takes step 0: the first source
// column or row.
void scale_four(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H) {
  const uint64_t stepx = W > 1 ? ((static_cast<uint64_t>(w) << 16) - 65536) / (W - 1) : 0;
  const uint64_t stepy = H > 1 ? ((static_cast<uint64_t>(h) << 16) - 65536) / (H - 1) : 0;
  const uint64_t stride = static_cast<uint64_t>(w) * 4;
  for (uint32_t y = 0; y < H; ++y) {
    const uint64_t py = y * stepy;
    const uint32_t iy = static_cast<uint32_t>(py >> 16);
    const uint32_t fy = static_cast<uint32_t>((py >> 9) & 127);
    const uint8_t* row0 = src + iy * stride;
    const uint8_t* row1 = iy + 1 < h ? row0 + stride : nullptr;
    for (uint32_t x = 0; x < W; ++x) {
      const uint64_t px = x * stepx;
      const uint32_t ix = static_cast<uint32_t>(px >> 16);
      const uint32_t fx = static_cast<uint32_t>((px >> 9) & 127);
      const bool right = ix + 1 < w;
      for (int c = 0; c < 3; ++c) {
        // Neighbours past the last row or column weigh 0 and are not read.
        const uint32_t p00 = row0[ix * 4 + c];
        const uint32_t p10 = right ? row0[(ix + 1) * 4 + c] : 0;
        const uint32_t p01 = row1 ? row1[ix * 4 + c] : 0;
        const uint32_t p11 = row1 && right ? row1[(ix + 1) * 4 + c] : 0;
        *dst++ = static_cast<uint8_t>(
            ((p00 * (128 - fy) + p01 * fy) * (128 - fx) + (p10 * (128 - fy) + p11 * fy) * fx) >> 14);
      }
      *dst++ = 255;
    }
  }
}

// Turns one plane of w x h bytes by r degrees.
void rotate_plane(const uint8_t* src, uint64_t w, uint64_t h, uint8_t* dst, int r) {
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t v = src[y * w + x];
      if (r == 90) {
        dst[x * h + (h - 1 - y)] = v;
      } else if (r == 270) {
        dst[(w - 1 - x) * h + y] = v;
      } else {
        dst[w * h - 1 - (y * w + x)] = v;
      }
    }
  }
}

}  // namespace

VideoFrameRef scaleFrame(const VideoFrameRef& frame, uint32_t W, uint32_t H) {
  if (!frame) return {};
  const VideoFrame& in = *frame;
  const int32_t w = in.format.width, h = in.format.height;
  if (static_cast<uint32_t>(w) == W && static_cast<uint32_t>(h) == H) return frame;
  // Sizes go into the output format as signed numbers.
  if (!picture::positive(w, h) || W == 0 || H == 0 || W > INT32_MAX || H > INT32_MAX) return {};
  const uint32_t code = in.format.fourcc;
  const int32_t Wi = static_cast<int32_t>(W), Hi = static_cast<int32_t>(H);
  const uint64_t pixels = static_cast<uint64_t>(w) * h, out_pixels = static_cast<uint64_t>(W) * H;
  VideoFrameRef out;
  if (code == k_i420 || code == k_yu12) {
    const uint8_t* src = picture::bytes_at_least(in, picture::planar_size(w, h));
    uint8_t* dst = src ? picture::new_frame(out, Wi, Hi, code, picture::planar_size(Wi, Hi)) : nullptr;
    if (!dst) return {};
    const uint64_t cw = chroma_side(w), ch = chroma_side(h), cW = chroma_side(Wi), cH = chroma_side(Hi);
    scale_plane(src, w, h, dst, W, H, 1);
    scale_plane(src + pixels, cw, ch, dst + out_pixels, cW, cH, 1);
    scale_plane(src + pixels + cw * ch, cw, ch, dst + out_pixels + cW * cH, cW, cH, 1);
    return out;
  }
  if (code == k_rgb3) {
    const uint8_t* src = picture::bytes_at_least(in, pixels * 3);
    uint8_t* dst = src ? picture::new_frame(out, Wi, Hi, code, out_pixels * 3) : nullptr;
    if (!dst) return {};
    scale_plane(src, w, h, dst, W, H, 3);
    return out;
  }
  if (code == k_rgb4 || code == k_bgr4) {
    const uint8_t* src = picture::bytes_at_least(in, pixels * 4);
    uint8_t* dst = src ? picture::new_frame(out, Wi, Hi, code, out_pixels * 4) : nullptr;
    if (!dst) return {};
    scale_four(src, w, h, dst, W, H);
    return out;
  }
  return {};
}

VideoFrameRef rotateFrame(const VideoFrameRef& frame, uint32_t angle) {
  if (!frame) return {};
  const int r = static_cast<int32_t>(angle) % 360;
  if (r != 90 && r != 180 && r != 270) return frame;
  const VideoFrame& in = *frame;
  const uint32_t code = in.format.fourcc;
  if (code != k_i420 && code != k_yu12) return {};
  const int32_t w = in.format.width, h = in.format.height;
  if (!picture::positive(w, h)) return {};
  const uint64_t size = picture::planar_size(w, h);
  const uint8_t* src = picture::bytes_at_least(in, size);
  if (!src) return {};
  const bool quarter = r != 180;
  VideoFrameRef out;
  uint8_t* dst = picture::new_frame(out, quarter ? h : w, quarter ? w : h, code, size);
  if (!dst) return {};
  const uint64_t pixels = static_cast<uint64_t>(w) * h, cw = chroma_side(w), ch = chroma_side(h);
  rotate_plane(src, w, h, dst, r);
  rotate_plane(src + pixels, cw, ch, dst + pixels, r);
  rotate_plane(src + pixels + cw * ch, cw, ch, dst + pixels + cw * ch, r);
  return out;
}

VideoFrameRef mirrorFrame(const VideoFrameRef& frame) {
  VideoFrame& in = *frame.get();
  const int32_t b = in.format.bitsPerPixel / 8;
  const int64_t row = static_cast<int64_t>(b) * in.format.width;
  const FrameBytes bytes = frameBytes(in);
  if (b <= 0 || row <= 0 || bytes.length == 0) return frame;
  netbuf mirrored;
  uint8_t* out = reinterpret_cast<uint8_t*>(mirrored.allocate_back(static_cast<int>(bytes.length)));
  std::memcpy(out, bytes.data, bytes.length);  // a last part short of a row stays as it is
  const uint64_t rows = bytes.length / static_cast<uint64_t>(row);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* from = bytes.data + r * row;
    uint8_t* to = out + r * row;
    for (int64_t x = 0; x < in.format.width; ++x) std::memcpy(to + (in.format.width - 1 - x) * b, from + x * b, b);
  }
  in.data.swap(mirrored);
  return frame;
}

}  // namespace Pelnor
