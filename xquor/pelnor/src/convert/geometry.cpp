#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "convert/picture.h"
#include "convert/wide.h"
#include "pelnor/pixels.h"

namespace Pelnor {

namespace {

constexpr uint32_t k_i420 = fourcc("I420"), k_yu12 = fourcc("YU12"), k_rgb3 = fourcc("RGB3"),
                   k_rgb4 = fourcc("RGB4"), k_bgr4 = fourcc("BGR4");

using picture::chroma_side;

// One output row of the single-precision rule over pairs of neighbours:
// up[2i] and up[2i + 1] are sample i's left and right neighbour in the
// upper source row, down[2i] and down[2i + 1] in the lower one. The
// products and sums run in the rule's order, each rounded on its own.
PELNOR_INLINE void weigh_pairs(const uint8_t* __restrict up, const uint8_t* __restrict down,
                               const float* __restrict to_left, const float* __restrict to_right, float ay, float by,
                               uint8_t* __restrict out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    const float value = up[i * 2] * to_left[i] * by + up[i * 2 + 1] * to_right[i] * by +
                        down[i * 2] * to_left[i] * ay + down[i * 2 + 1] * to_right[i] * ay;
    out[i] = static_cast<uint8_t>(static_cast<int32_t>(value));
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same row in AVX2 lanes, eight samples at a time: the lanes make the
// scalar rule's float operations one by one (no fused multiply-add), so
// the bytes are the same.
PELNOR_WIDE PELNOR_INLINE __m256i weigh_eight(const uint8_t* up, const uint8_t* down, const float* to_left,
                                              const float* to_right, __m256 ay, __m256 by) {
  // Both halves get the eight pairs; each 32-bit lane then takes its
  // sample's left or right neighbour.
  const __m256i lefts = _mm256_setr_epi8(0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6, -1, -1, -1,  //
                                         8, -1, -1, -1, 10, -1, -1, -1, 12, -1, -1, -1, 14, -1, -1, -1);
  const __m256i rights = _mm256_setr_epi8(1, -1, -1, -1, 3, -1, -1, -1, 5, -1, -1, -1, 7, -1, -1, -1,  //
                                          9, -1, -1, -1, 11, -1, -1, -1, 13, -1, -1, -1, 15, -1, -1, -1);
  const __m256i u = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(up)));
  const __m256i d = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(down)));
  const __m256 l = _mm256_loadu_ps(to_left), r = _mm256_loadu_ps(to_right);
  const __m256 a = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(u, lefts)), l), by);
  const __m256 b = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(u, rights)), r), by);
  const __m256 c = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(d, lefts)), l), ay);
  const __m256 e = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(d, rights)), r), ay);
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a, b), c), e));
}

// Eight samples' values (a weighing never leaves 0..255) as bytes.
PELNOR_WIDE PELNOR_INLINE void weigh_8(const uint8_t* up, const uint8_t* down, const float* to_left,
                                       const float* to_right, __m256 ay, __m256 by, uint8_t* out) {
  const __m256i values = weigh_eight(up, down, to_left, to_right, ay, by);
  const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

PELNOR_WIDE PELNOR_INLINE void weigh_32(const uint8_t* up, const uint8_t* down, const float* to_left,
                                        const float* to_right, __m256 ay, __m256 by, uint8_t* out) {
  const __m256i v0 = weigh_eight(up, down, to_left, to_right, ay, by);
  const __m256i v1 = weigh_eight(up + 16, down + 16, to_left + 8, to_right + 8, ay, by);
  const __m256i v2 = weigh_eight(up + 32, down + 32, to_left + 16, to_right + 16, ay, by);
  const __m256i v3 = weigh_eight(up + 48, down + 48, to_left + 24, to_right + 24, ay, by);
  // The packs interleave the halves of their inputs; the permutation puts
  // them back in order.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(v0, v1), _mm256_packus_epi32(v2, v3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

PELNOR_WIDE void weigh_pairs_wide(const uint8_t* up, const uint8_t* down, const float* to_left, const float* to_right,
                                  float ay_, float by_, uint8_t* out, uint64_t n) {
  // Under eight samples the plain loop, which makes the same operations.
  if (n < 8) return weigh_pairs(up, down, to_left, to_right, ay_, by_, out, n);
  const __m256 ay = _mm256_set1_ps(ay_), by = _mm256_set1_ps(by_);
  // A last part short of a whole block is weighed as the row's last block,
  // overlapping samples already written with the same values, so that
  // nothing past the row is read.
  const uint64_t block = n < 32 ? 8 : 32;
  for (uint64_t i = 0;; i += block) {
    if (i + block > n) i = n - block;
    if (block == 8) {
      weigh_8(up + i * 2, down + i * 2, to_left + i, to_right + i, ay, by, out + i);
    } else {
      weigh_32(up + i * 2, down + i * 2, to_left + i, to_right + i, ay, by, out + i);
    }
    if (i + block == n) return;
  }
}
#else
constexpr auto weigh_pairs_wide = weigh_pairs;
#endif

// Bilinear scaling in single precision of a plane of samples `channels`
// bytes apart. The step (w - 1) / W keeps the last output column and row
// short of the source's last ones; a neighbour past the edge (a source of
// one column or row) stands in for itself with weight 0.
//
// The columns' places and weights are worked out once. Where each sample's
// right neighbour follows its left one and the left ones of a run of
// samples lie two source columns apart (as in halving), the run is weighed
// straight from the source rows; otherwise each output row first gathers
// its samples' pairs of neighbours.
template <void (*weigh)(const uint8_t*, const uint8_t*, const float*, const float*, float, float, uint8_t*,
                        uint64_t)>
PELNOR_INLINE void scale_plane_loops(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H,
                                     int channels, int planes) {
  const float sx = static_cast<float>(w - 1) / static_cast<float>(W);
  const float sy = static_cast<float>(h - 1) / static_cast<float>(H);
  const uint64_t stride = static_cast<uint64_t>(w) * channels;
  const uint64_t samples = static_cast<uint64_t>(W) * channels;
  std::vector<uint32_t> left(samples), right(samples);
  std::vector<float> to_left(samples), to_right(samples);
  // Whether each sample's right neighbour follows its left one (single
  // samples wider than one column) and, if so, where the runs of samples
  // whose left neighbours lie two columns apart end.
  bool adjacent = channels == 1;
  std::vector<uint64_t> run_ends;
  for (uint32_t x = 0; x < W; ++x) {
    const float fx = static_cast<float>(x) * sx;
    uint32_t ix = static_cast<uint32_t>(fx);
    if (ix > w - 1) ix = w - 1;
    const float ax = fx - static_cast<float>(ix);
    for (int c = 0; c < channels; ++c) {
      const uint64_t i = static_cast<uint64_t>(x) * channels + c;
      left[i] = ix * channels + c;
      right[i] = (ix + 1 < w ? ix + 1 : ix) * channels + c;
      to_left[i] = 1 - ax;
      to_right[i] = ax;
    }
    adjacent = adjacent && ix + 1 < w;
    if (adjacent && x > 0 && ix != left[x - 1] + 2) run_ends.push_back(x);
  }
  run_ends.push_back(W);
  // Runs of a few samples (as in enlarging) are gathered: a row's pairs in
  // one go are weighed faster than many short runs.
  const bool direct = adjacent && run_ends.size() * 8 <= samples;
  std::vector<uint8_t> gathered(direct ? 0 : samples * 4);
  uint8_t* g0 = gathered.data();
  uint8_t* g1 = g0 + (direct ? 0 : samples * 2);
  const uint32_t* l = left.data();
  const uint32_t* r = right.data();
  const float* wl = to_left.data();
  const float* wr = to_right.data();
  for (int p = 0; p < planes; ++p, src += stride * h, dst += samples * H) {
    uint32_t gathered_row = 0;
    for (uint32_t y = 0; y < H; ++y) {
      const float fy = static_cast<float>(y) * sy;
      uint32_t iy = static_cast<uint32_t>(fy);
      if (iy > h - 1) iy = h - 1;
      const float ay = fy - static_cast<float>(iy), by = 1 - ay;
      const uint32_t iy1 = iy + 1 < h ? iy + 1 : iy;
      const uint8_t* row0 = src + iy * stride;
      const uint8_t* row1 = src + iy1 * stride;
      uint8_t* out = dst + y * samples;
      if (direct) {
        uint64_t i = 0;
        for (const uint64_t end : run_ends) {
          weigh(row0 + l[i], row1 + l[i], wl + i, wr + i, ay, by, out + i, end - i);
          i = end;
        }
        continue;
      }
      // g0 and g1 hold each sample's left and right neighbour, side by side,
      // from the upper and the lower row; rows between the same two source
      // rows (as in enlarging) keep them.
      if (y == 0 || iy != gathered_row) {
        if (adjacent) {
          uint64_t i = 0;
          for (const uint64_t end : run_ends) {
            std::memcpy(g0 + i * 2, row0 + l[i], (end - i) * 2);
            std::memcpy(g1 + i * 2, row1 + l[i], (end - i) * 2);
            i = end;
          }
        } else {
          for (uint64_t i = 0; i < samples; ++i) {
            g0[i * 2] = row0[l[i]];
            g0[i * 2 + 1] = row0[r[i]];
            g1[i * 2] = row1[l[i]];
            g1[i * 2 + 1] = row1[r[i]];
          }
        }
        gathered_row = iy;
      }
      weigh(g0, g1, wl, wr, ay, by, out, samples);
    }
  }
}

// Fixed-point scaling of 4-byte pixels with the corners of source and
// output coinciding. A target side of 1 takes step 0: the first source
// column or row. A neighbour past the last row or column weighs 0, so the
// pixel itself stands in for it and nothing past the picture is read.
//
// Each output row gathers the four neighbours of its pixels as whole 4-byte
// words; the weighing then runs over plain arrays in vector code, in 16-bit
// steps: with the two rows' blends V0 and V1 (at most 255 x 128) split as
// 128 a + b, the rule's ((V0 (128 - fx) + V1 fx) >> 14) is
// (A + (B >> 7)) >> 7 for A and B the same blends of the a and of the b,
// as the bits B loses under 128 never reach a multiple of 16384.
PELNOR_INLINE void scale_four_loops(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H) {
  const uint64_t stepx = W > 1 ? ((static_cast<uint64_t>(w) << 16) - 65536) / (W - 1) : 0;
  const uint64_t stepy = H > 1 ? ((static_cast<uint64_t>(h) << 16) - 65536) / (H - 1) : 0;
  const uint64_t stride = static_cast<uint64_t>(w) * 4;
  const uint64_t bytes = static_cast<uint64_t>(W) * 4;
  std::vector<uint32_t> left(W), right(W);
  // Each output byte's weight of its right neighbour, and what is or-ed
  // into it: 255 into every fourth.
  std::vector<uint16_t> to_right(bytes);
  std::vector<uint8_t> alpha(bytes);
  for (uint32_t x = 0; x < W; ++x) {
    const uint64_t px = x * stepx;
    const uint32_t ix = static_cast<uint32_t>(px >> 16);
    left[x] = ix * 4;
    right[x] = (ix + 1 < w ? ix + 1 : ix) * 4;
    for (int c = 0; c < 4; ++c) to_right[x * 4 + c] = static_cast<uint16_t>((px >> 9) & 127);
    alpha[x * 4 + 3] = 255;
  }
  std::vector<uint8_t> gathered(bytes * 4);
  uint8_t* __restrict p00 = gathered.data();
  uint8_t* __restrict p10 = p00 + bytes;
  uint8_t* __restrict p01 = p10 + bytes;
  uint8_t* __restrict p11 = p01 + bytes;
  const uint16_t* __restrict fx = to_right.data();
  const uint8_t* __restrict a = alpha.data();
  for (uint32_t y = 0; y < H; ++y) {
    const uint64_t py = y * stepy;
    const uint32_t iy = static_cast<uint32_t>(py >> 16);
    const uint16_t fy = static_cast<uint16_t>((py >> 9) & 127), gy = static_cast<uint16_t>(128 - fy);
    const uint8_t* row0 = src + iy * stride;
    const uint8_t* row1 = iy + 1 < h ? row0 + stride : row0;
    for (uint64_t x = 0; x < W; ++x) {
      std::memcpy(p00 + x * 4, row0 + left[x], 4);
      std::memcpy(p10 + x * 4, row0 + right[x], 4);
      std::memcpy(p01 + x * 4, row1 + left[x], 4);
      std::memcpy(p11 + x * 4, row1 + right[x], 4);
    }
    uint8_t* __restrict out = dst + y * bytes;
    for (uint64_t i = 0; i < bytes; ++i) {
      const uint16_t wx = fx[i], gx = static_cast<uint16_t>(128 - wx);
      const uint16_t v0 = static_cast<uint16_t>(p00[i] * gy + p01[i] * fy);
      const uint16_t v1 = static_cast<uint16_t>(p10[i] * gy + p11[i] * fy);
      const uint16_t high = static_cast<uint16_t>((v0 >> 7) * gx + (v1 >> 7) * wx);
      const uint16_t low = static_cast<uint16_t>((v0 & 127) * gx + (v1 & 127) * wx);
      out[i] = static_cast<uint8_t>(static_cast<uint16_t>(high + (low >> 7)) >> 7) | a[i];
    }
  }
}

void scale_plane_base(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H, int channels,
                      int planes) {
  scale_plane_loops<weigh_pairs>(src, w, h, dst, W, H, channels, planes);
}
PELNOR_WIDE void scale_plane_wide(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H,
                                  int channels, int planes) {
  scale_plane_loops<weigh_pairs_wide>(src, w, h, dst, W, H, channels, planes);
}
// `planes` planes of the same size follow one another in the source and in
// the output (as the two chroma planes); their columns are worked out once.
void scale_plane(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H, int channels,
                 int planes = 1) {
  (wide::on() ? scale_plane_wide : scale_plane_base)(src, w, h, dst, W, H, channels, planes);
}

void scale_four_base(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H) {
  scale_four_loops(src, w, h, dst, W, H);
}
PELNOR_WIDE void scale_four_wide(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H) {
  scale_four_loops(src, w, h, dst, W, H);
}
void scale_four(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t W, uint32_t H) {
  (wide::on() ? scale_four_wide : scale_four_base)(src, w, h, dst, W, H);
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
    scale_plane(src + pixels, cw, ch, dst + out_pixels, cW, cH, 1, 2);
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
