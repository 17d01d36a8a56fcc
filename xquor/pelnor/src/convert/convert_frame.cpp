#include <cstring>

#include "base/core/exception.h"

#include "convert/bayer.h"
#include "convert/picture.h"
#include "convert/wide.h"
#include "flags/item.h"
#include "pelnor/jpeg_codec.h"
#include "pelnor/pixels.h"

namespace Pelnor {

namespace {

const flag::item g_rgba_conversions("2021-02-09 LIB-1161 pelnor add missing rgba conversion functions", false);

constexpr uint32_t k_i420 = fourcc("I420"), k_yu12 = fourcc("YU12"), k_yv12 = fourcc("YV12"),
                   k_nv21 = fourcc("NV21"), k_yuyv = fourcc("YUYV"), k_yuy2 = fourcc("YUY2"),
                   k_yvyu = fourcc("YVYU"), k_uyvy = fourcc("UYVY"), k_rgb3 = fourcc("RGB3"),
                   k_bgr3 = fourcc("BGR3"), k_rgb4 = fourcc("RGB4"), k_bgr4 = fourcc("BGR4");

bool is_planar(uint32_t code) { return code == k_i420 || code == k_yu12 || code == k_yv12; }
bool is_packed422(uint32_t code) { return code == k_yuyv || code == k_yuy2 || code == k_yvyu || code == k_uyvy; }
bool is_rgb_target(uint32_t code) { return code == k_rgb3 || code == k_bgr3 || code == k_bgr4 || code == k_rgb4; }

using picture::chroma_side;

// Where a pixel writer puts R, G and B, and whether it adds A = 255.
struct rgb_layout {
  int r, g, b;
  int bytes;
};
rgb_layout layout_of(uint32_t code) {
  if (code == k_rgb3) return {0, 1, 2, 3};
  if (code == k_bgr3) return {2, 1, 0, 3};
  if (code == k_rgb4) return {0, 1, 2, 4};
  return {2, 1, 0, 4};  // "BGR4"
}

inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The chroma terms of one U, V pair, shared by the pixels that take it.
struct chroma_terms {
  int r, g, b;
  chroma_terms(int u, int v) {
    const int du = u - 128, dv = v - 128;
    r = (3 * dv) >> 1;
    g = -((3 * du + 6 * dv) >> 3);
    b = (129 * du) >> 6;
  }
};

inline void put_rgb(uint8_t* out, const rgb_layout& l, int y, const chroma_terms& c) {
  out[l.r] = clamp_byte(y + c.r);
  out[l.g] = clamp_byte(y + c.g);
  out[l.b] = clamp_byte(y + c.b);
  if (l.bytes == 4) out[3] = 255;
}

void planar_to_rgb(const uint8_t* y_plane, const uint8_t* u_plane, const uint8_t* v_plane, int32_t w, int32_t h,
                   const rgb_layout& l, uint8_t* out) {
  const uint64_t cw = chroma_side(w);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* yr = y_plane + static_cast<uint64_t>(y) * w;
    const uint8_t* ur = u_plane + (y / 2) * cw;
    const uint8_t* vr = v_plane + (y / 2) * cw;
    for (int32_t x = 0; x < w; ++x) {
      put_rgb(out, l, yr[x], chroma_terms(ur[x / 2], vr[x / 2]));
      out += l.bytes;
    }
  }
}

// Byte places of Y0, U, Y1 and V in a group of two pixels.
struct packed_places {
  int y0, u, y1, v;
};
packed_places places_of(uint32_t code) {
  if (code == k_yvyu) return {0, 3, 2, 1};
  if (code == k_uyvy) return {1, 0, 3, 2};
  return {0, 1, 2, 3};
}

void packed_to_rgb(const uint8_t* in, int32_t w, int32_t h, const packed_places& p, const rgb_layout& l,
                   uint8_t* out) {
  const uint64_t row_bytes = chroma_side(w) * 4;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = in + y * row_bytes;
    for (int32_t x = 0; x < w; x += 2) {
      const uint8_t* group = row + (x / 2) * 4;
      const chroma_terms c(group[p.u], group[p.v]);
      put_rgb(out, l, group[p.y0], c);
      out += l.bytes;
      if (x + 1 < w) {
        put_rgb(out, l, group[p.y1], c);
        out += l.bytes;
      }
    }
  }
}

void packed_to_planar(const uint8_t* in, int32_t w, int32_t h, const packed_places& p, uint8_t* y_plane,
                      uint8_t* u_plane, uint8_t* v_plane) {
  const uint64_t cw = chroma_side(w), row_bytes = cw * 4;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = in + y * row_bytes;
    for (int32_t x = 0; x < w; ++x) *y_plane++ = row[(x / 2) * 4 + (x % 2 ? p.y1 : p.y0)];
  }
  for (int32_t y = 0; y < h; y += 2) {
    const uint8_t* first = in + y * row_bytes;
    // A last row without its pair stands alone.
    const uint8_t* second = y + 1 < h ? first + row_bytes : first;
    for (uint64_t g = 0; g < cw; ++g) {
      *u_plane++ = static_cast<uint8_t>((first[g * 4 + p.u] + second[g * 4 + p.u]) >> 1);
      *v_plane++ = static_cast<uint8_t>((first[g * 4 + p.v] + second[g * 4 + p.v]) >> 1);
    }
  }
}

// The RGB to YUV formulas, Y = (8453 R + 16594 G + 3223 B + 524288) >> 15
// and the chroma ones below, in 16-bit steps that vector code takes eight
// or sixteen at a time. With each coefficient c split as 128 ch + cl the sum
// is 128 H + L, and (128 H + L) >> 15 is (H + (L >> 7)) >> 8: the bits L
// loses under 128 never reach a multiple of 32768. H and L stay within 16
// bits for samples of 0..255, and so every value is the formula's.
inline uint8_t luma(uint16_t r, uint16_t g, uint16_t b) {
  const uint16_t high = static_cast<uint16_t>(66 * r + 129 * g + 25 * b);
  const uint16_t low = static_cast<uint16_t>(5 * r + 82 * g + 23 * b);
  return static_cast<uint8_t>((static_cast<uint16_t>(high + (low >> 7)) >> 8) + 16);
}
// U = (-4878 R - 9578 G + 14456 B + 4210688) >> 15 and
// V = (14456 R - 12105 G - 2351 B + 4210688) >> 15 split alike, 4210688
// being 128 x 32896; the sums are signed and the result lies in 16..240.
inline uint8_t chroma_of(int16_t high, int16_t low) {
  return static_cast<uint8_t>(static_cast<uint16_t>(high + 32896 + (low >> 7)) >> 8);
}
// The chroma of a block from its four pixels' sums of each channel.
inline void put_chroma(uint16_t r4, uint16_t g4, uint16_t b4, uint8_t& u, uint8_t& v) {
  const uint16_t r = r4 >> 2, g = g4 >> 2, b = b4 >> 2;
  u = chroma_of(static_cast<int16_t>(112 * b - 38 * r - 74 * g), static_cast<int16_t>(120 * b - 14 * r - 106 * g));
  v = chroma_of(static_cast<int16_t>(112 * r - 94 * g - 18 * b), static_cast<int16_t>(120 * r - 73 * g - 47 * b));
}

// The formulas as they stand, in 32-bit steps: where 32-bit multiplies
// are cheap (AVX2) they beat the 16-bit ones on 4-byte pixels read as
// words (little-endian, as on x86-64).
inline uint8_t luma_words(uint32_t p, int r, int g, int b) {
  return static_cast<uint8_t>((8453 * static_cast<int>((p >> r) & 255) + 16594 * static_cast<int>((p >> g) & 255) +
                               3223 * static_cast<int>((p >> b) & 255) + 524288) >>
                              15);
}
inline void put_chroma_words(int r4, int g4, int b4, uint8_t& u, uint8_t& v) {
  const int r = r4 >> 2, g = g4 >> 2, b = b4 >> 2;
  u = clamp_byte((-4878 * r - 9578 * g + 14456 * b + 4210688) >> 15);
  v = clamp_byte((14456 * r - 12105 * g - 2351 * b + 4210688) >> 15);
}

// The channel places are template arguments, so that the loops have
// constant offsets and the compiler turns them into vector code; Words
// (4-byte pixels only) reads each pixel as one 32-bit word.
template <int R, int G, int B, int N, bool Words>
PELNOR_INLINE void luma_row(const uint8_t* __restrict row, int32_t w, uint8_t* __restrict y) {
  if constexpr (Words) {
    for (int32_t x = 0; x < w; ++x) {
      uint32_t p;
      std::memcpy(&p, row + x * 4, 4);
      y[x] = luma_words(p, 8 * R, 8 * G, 8 * B);
    }
  } else {
    for (int32_t x = 0; x < w; ++x) y[x] = luma(row[x * N + R], row[x * N + G], row[x * N + B]);
  }
}

// The chroma of the blocks of a pair of rows; a block on an odd edge takes
// its last column twice.
template <int R, int G, int B, int N, bool Words>
PELNOR_INLINE void chroma_row(const uint8_t* __restrict row0, const uint8_t* __restrict row1, int32_t w,
                              uint8_t* __restrict u, uint8_t* __restrict v) {
  const int32_t whole = w / 2;
  for (int32_t bx = 0; bx < whole; ++bx) {
    const uint8_t* p = row0 + bx * 2 * N;
    const uint8_t* q = row1 + bx * 2 * N;
    if constexpr (Words) {
      uint32_t p0, p1, q0, q1;
      std::memcpy(&p0, p, 4);
      std::memcpy(&p1, p + 4, 4);
      std::memcpy(&q0, q, 4);
      std::memcpy(&q1, q + 4, 4);
      const auto sum = [&](int c) {
        return static_cast<int>((p0 >> c) & 255) + static_cast<int>((p1 >> c) & 255) +
               static_cast<int>((q0 >> c) & 255) + static_cast<int>((q1 >> c) & 255);
      };
      put_chroma_words(sum(8 * R), sum(8 * G), sum(8 * B), u[bx], v[bx]);
    } else {
      put_chroma(static_cast<uint16_t>(p[R] + p[N + R] + q[R] + q[N + R]),
                 static_cast<uint16_t>(p[G] + p[N + G] + q[G] + q[N + G]),
                 static_cast<uint16_t>(p[B] + p[N + B] + q[B] + q[N + B]), u[bx], v[bx]);
    }
  }
  if (w % 2) {
    const uint8_t* p = row0 + (w - 1) * N;
    const uint8_t* q = row1 + (w - 1) * N;
    put_chroma(static_cast<uint16_t>(2 * (p[R] + q[R])), static_cast<uint16_t>(2 * (p[G] + q[G])),
               static_cast<uint16_t>(2 * (p[B] + q[B])), u[whole], v[whole]);
  }
}

// Each pair of rows is taken in one pass while it is in the cache: the Y of
// both rows, then the chroma of their blocks.
template <int R, int G, int B, int N, bool Words>
PELNOR_INLINE void rgb_to_planar_loops(const uint8_t* in, int32_t w, int32_t h, uint8_t* y_plane, uint8_t* u_plane,
                                       uint8_t* v_plane) {
  const uint64_t stride = static_cast<uint64_t>(w) * N, cw = chroma_side(w);
  for (int32_t by = 0; by < h; by += 2) {
    const uint8_t* row0 = in + by * stride;
    // A block on an odd edge takes its last row twice.
    const uint8_t* row1 = by + 1 < h ? row0 + stride : row0;
    uint8_t* y0 = y_plane + by * static_cast<uint64_t>(w);
    luma_row<R, G, B, N, Words>(row0, w, y0);
    if (by + 1 < h) luma_row<R, G, B, N, Words>(row1, w, y0 + w);
    chroma_row<R, G, B, N, Words>(row0, row1, w, u_plane + (by / 2) * cw, v_plane + (by / 2) * cw);
  }
}

template <int R, int G, int B, int N>
void rgb_to_planar_base(const uint8_t* in, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v) {
  rgb_to_planar_loops<R, G, B, N, false>(in, w, h, y, u, v);
}
template <int R, int G, int B, int N>
PELNOR_WIDE void rgb_to_planar_wide(const uint8_t* in, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v) {
  rgb_to_planar_loops<R, G, B, N, N == 4>(in, w, h, y, u, v);
}
template <int R, int G, int B, int N>
void rgb_to_planar_fixed(const uint8_t* in, int32_t w, int32_t h, uint8_t* y, uint8_t* u, uint8_t* v) {
  (wide::on() ? rgb_to_planar_wide<R, G, B, N> : rgb_to_planar_base<R, G, B, N>)(in, w, h, y, u, v);
}

void rgb_to_planar(const uint8_t* in, int32_t w, int32_t h, const rgb_layout& l, uint8_t* y_plane, uint8_t* u_plane,
                   uint8_t* v_plane) {
  if (l.bytes == 3 && l.r == 0) return rgb_to_planar_fixed<0, 1, 2, 3>(in, w, h, y_plane, u_plane, v_plane);
  if (l.bytes == 3) return rgb_to_planar_fixed<2, 1, 0, 3>(in, w, h, y_plane, u_plane, v_plane);
  if (l.r == 0) return rgb_to_planar_fixed<0, 1, 2, 4>(in, w, h, y_plane, u_plane, v_plane);
  rgb_to_planar_fixed<2, 1, 0, 4>(in, w, h, y_plane, u_plane, v_plane);
}

// The U and V planes of a planar output of code target.
void chroma_planes(uint8_t* out, int32_t w, int32_t h, uint32_t target, uint8_t*& u, uint8_t*& v) {
  const uint64_t y_size = static_cast<uint64_t>(w) * h, c_size = chroma_side(w) * chroma_side(h);
  u = out + y_size;
  v = out + y_size + c_size;
  if (target == k_yv12) std::swap(u, v);
}

VideoFrameRef from_planar(const VideoFrame& in, uint32_t target) {
  const int32_t w = in.format.width, h = in.format.height;
  const uint64_t size = picture::planar_size(w, h);
  const uint8_t* src = picture::bytes_at_least(in, size);
  if (!src) return {};
  const uint64_t y_size = static_cast<uint64_t>(w) * h, c_size = chroma_side(w) * chroma_side(h);
  const uint8_t* first = src + y_size;
  const uint8_t* second = first + c_size;
  VideoFrameRef out;
  if (is_planar(target)) {
    // Only the order of the chroma planes changes.
    uint8_t* dst = picture::new_frame(out, w, h, target, size);
    if (!dst) return {};
    std::memcpy(dst, src, y_size);
    std::memcpy(dst + y_size, second, c_size);
    std::memcpy(dst + y_size + c_size, first, c_size);
    return out;
  }
  const rgb_layout l = layout_of(target);
  uint8_t* dst = picture::new_frame(out, w, h, target, static_cast<uint64_t>(w) * h * l.bytes);
  if (!dst) return {};
  if (in.format.fourcc == k_yv12) std::swap(first, second);
  planar_to_rgb(src, first, second, w, h, l, dst);
  return out;
}

VideoFrameRef from_packed(const VideoFrame& in, uint32_t target) {
  const int32_t w = in.format.width, h = in.format.height;
  const uint8_t* src = picture::bytes_at_least(in, picture::packed422_size(w, h));
  if (!src) return {};
  const packed_places p = places_of(in.format.fourcc);
  VideoFrameRef out;
  if (is_planar(target)) {
    uint8_t* dst = picture::new_frame(out, w, h, target, picture::planar_size(w, h));
    if (!dst) return {};
    uint8_t *u, *v;
    chroma_planes(dst, w, h, target, u, v);
    packed_to_planar(src, w, h, p, dst, u, v);
    return out;
  }
  const rgb_layout l = layout_of(target);
  uint8_t* dst = picture::new_frame(out, w, h, target, static_cast<uint64_t>(w) * h * l.bytes);
  if (!dst) return {};
  packed_to_rgb(src, w, h, p, l, dst);
  return out;
}

VideoFrameRef from_nv21(const VideoFrame& in, uint32_t target) {
  if (target != k_i420 && target != k_yu12) return {};
  const int32_t w = in.format.width, h = in.format.height;
  const uint64_t size = picture::planar_size(w, h);
  const uint8_t* src = picture::bytes_at_least(in, size);
  if (!src) return {};
  VideoFrameRef out;
  uint8_t* dst = picture::new_frame(out, w, h, target, size);
  if (!dst) return {};
  const uint64_t y_size = static_cast<uint64_t>(w) * h, c_size = chroma_side(w) * chroma_side(h);
  std::memcpy(dst, src, y_size);
  uint8_t* u = dst + y_size;
  uint8_t* v = u + c_size;
  const uint8_t* pairs = src + y_size;
  for (uint64_t i = 0; i < c_size; ++i) {
    v[i] = pairs[2 * i];
    u[i] = pairs[2 * i + 1];
  }
  return out;
}

VideoFrameRef from_rgb(const VideoFrame& in, uint32_t target) {
  const uint32_t code = in.format.fourcc;
  const int32_t w = in.format.width, h = in.format.height;
  const rgb_layout from = layout_of(code);
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  const uint8_t* src = picture::bytes_at_least(in, pixels * from.bytes);
  if (!src) return {};
  VideoFrameRef out;
  if (is_planar(target)) {
    uint8_t* dst = picture::new_frame(out, w, h, target, picture::planar_size(w, h));
    if (!dst) return {};
    uint8_t *u, *v;
    chroma_planes(dst, w, h, target, u, v);
    rgb_to_planar(src, w, h, from, dst, u, v);
    return out;
  }
  if (code == k_bgr4) {
    // Only "RGB3" is offered, and it passes through 4:2:0 on the way.
    if (target != k_rgb3) return {};
    VideoFrameRef planar = from_rgb(in, k_i420);
    return planar ? from_planar(*planar, target) : VideoFrameRef();
  }
  if (code == k_rgb4) return {};
  // 3-byte input: R and B exchanged, or widened to 4 bytes.
  const bool exchange = (code == k_rgb3 && target == k_bgr3) || (code == k_bgr3 && target == k_rgb3);
  const bool widen = target == k_bgr4 || (target == k_rgb4 && code == k_rgb3);
  if (!exchange && !widen) return {};
  const rgb_layout to = layout_of(target);
  uint8_t* dst = picture::new_frame(out, w, h, target, pixels * to.bytes);
  if (!dst) return {};
  for (uint64_t i = 0; i < pixels; ++i, src += 3, dst += to.bytes) {
    dst[to.r] = src[from.r];
    dst[to.g] = src[from.g];
    dst[to.b] = src[from.b];
    if (to.bytes == 4) dst[3] = 255;
  }
  return out;
}

VideoFrameRef from_bayer(const VideoFrame& in, const bayer::colour tile[4], uint32_t target) {
  const int32_t w = in.format.width, h = in.format.height;
  // The tile and row-pair structure needs at least one whole tile.
  if (w < 2 || h < 2) return {};
  const uint8_t* src = picture::bytes_at_least(in, static_cast<uint64_t>(w) * h);
  if (!src) return {};
  VideoFrameRef out;
  if (is_planar(target)) {
    uint8_t* dst = picture::new_frame(out, w, h, target, picture::planar_size(w, h));
    if (!dst) return {};
    uint8_t *u, *v;
    chroma_planes(dst, w, h, target, u, v);
    bayer::to_yuv(src, w, h, tile, dst, u, v);
    return out;
  }
  if (target == k_rgb4) return {};
  const bool four = target == k_bgr4;
  uint8_t* dst = picture::new_frame(out, w, h, target, static_cast<uint64_t>(w) * h * (four ? 4 : 3));
  if (!dst) return {};
  bayer::demosaic(src, w, h, tile, dst, target != k_rgb3, four);
  return out;
}

// A decoder made on the spot for the frame's declared size in the target
// code. Data it refuses gives an empty result, as an unsupported pair does.
VideoFrameRef from_jpeg(const VideoFrameRef& frame, uint32_t target) {
  try {
    JPEG::VideoDecoder decoder(makeFormat(frame->format.width, frame->format.height, target), false);
    VideoFrameRef out(new VideoFrame);
    decoder.decode(frame, out);
    if (out->data.empty()) return {};
    return out;
  } catch (const vexa::exception&) {
    return {};
  }
}

}  // namespace

VideoFrameRef convertFrame(const VideoFrameRef& frame, uint32_t target) {
  if (!frame) return {};
  const VideoFrame& in = *frame;
  const uint32_t code = in.format.fourcc;
  if (code == target) return frame;
  if (!picture::positive(in.format.width, in.format.height)) return {};
  if (target == k_rgb4 && !g_rgba_conversions.enabled()) return {};
  if (code == k_i420 || code == k_yu12) {
    // Either name of the same layout: the input as it stands.
    if (target == k_i420 || target == k_yu12) return frame;
    if (target == k_yv12 || is_rgb_target(target)) return from_planar(in, target);
    return {};
  }
  if (code == k_yv12) {
    if (target == k_i420 || target == k_yu12 || is_rgb_target(target)) return from_planar(in, target);
    return {};
  }
  if (is_packed422(code)) {
    if (is_planar(target) || is_rgb_target(target)) return from_packed(in, target);
    return {};
  }
  if (code == k_nv21) return from_nv21(in, target);
  if (code == k_rgb3 || code == k_bgr3 || code == k_rgb4 || code == k_bgr4) {
    if (is_planar(target) || is_rgb_target(target)) return from_rgb(in, target);
    return {};
  }
  if (code == fourcc("JPEG") || code == fourcc("MJPG")) return from_jpeg(frame, target);
  bayer::colour tile[4];
  if (bayer::tile_of(code, tile)) {
    if (is_planar(target) || is_rgb_target(target)) return from_bayer(in, tile, target);
    return {};
  }
  return {};
}

}  // namespace Pelnor
