#include "convert/bayer.h"

#include "pelnor/video_format.h"

namespace Pelnor::bayer {

namespace {

struct neighbour_sum {
  int sum = 0;
  int count = 0;
};

inline colour colour_at(const colour tile[4], int32_t x, int32_t y) { return tile[(y & 1) * 2 + (x & 1)]; }

inline void add(neighbour_sum& s, const uint8_t* mosaic, int32_t w, int32_t h, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  s.sum += mosaic[static_cast<int64_t>(y) * w + x];
  ++s.count;
}

// The samples of each colour a pixel takes its value from: its own sample
// for its own colour; for a red or blue pixel the row and column
// neighbours (green) and the diagonal ones (the other of red and blue); for
// a green pixel the row neighbours and the column neighbours, which carry
// the two other colours. Neighbours outside the picture drop out, which is
// what the rules for the first and last rows and columns come to.
void sums_at(const uint8_t* mosaic, int32_t w, int32_t h, const colour tile[4], int32_t x, int32_t y,
             neighbour_sum sums[3]) {
  const colour own = colour_at(tile, x, y);
  sums[own] = {mosaic[static_cast<int64_t>(y) * w + x], 1};
  if (own == green) {
    neighbour_sum row, column;
    add(row, mosaic, w, h, x - 1, y);
    add(row, mosaic, w, h, x + 1, y);
    add(column, mosaic, w, h, x, y - 1);
    add(column, mosaic, w, h, x, y + 1);
    sums[colour_at(tile, x + 1, y)] = row;
    sums[colour_at(tile, x, y + 1)] = column;
    return;
  }
  neighbour_sum cross, diagonal;
  add(cross, mosaic, w, h, x - 1, y);
  add(cross, mosaic, w, h, x + 1, y);
  add(cross, mosaic, w, h, x, y - 1);
  add(cross, mosaic, w, h, x, y + 1);
  add(diagonal, mosaic, w, h, x - 1, y - 1);
  add(diagonal, mosaic, w, h, x + 1, y - 1);
  add(diagonal, mosaic, w, h, x - 1, y + 1);
  add(diagonal, mosaic, w, h, x + 1, y + 1);
  sums[green] = cross;
  sums[own == red ? blue : red] = diagonal;
}

inline uint8_t rounded_mean(const neighbour_sum& s) {
  switch (s.count) {
    case 1:
      return static_cast<uint8_t>(s.sum);
    case 2:
      return static_cast<uint8_t>((s.sum + 1) >> 1);
    case 3:
      return static_cast<uint8_t>((s.sum + 1) / 3);
    default:
      return static_cast<uint8_t>((s.sum + 2) >> 2);
  }
}

// Weights of a sum by the number of samples it holds (3 only for green).
constexpr int k_weight_r[5] = {0, 8453, 4226, 0, 2113};
constexpr int k_weight_g[5] = {0, 16594, 8297, 5531, 4148};
constexpr int k_weight_b[5] = {0, 3223, 1611, 0, 806};

inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

bool tile_of(uint32_t code, colour tile[4]) {
  struct row {
    uint32_t code;
    colour tile[4];
  };
  static constexpr row k_tiles[] = {
      {fourcc("BA81"), {blue, green, green, red}},
      {fourcc("GBRG"), {green, blue, red, green}},
      {fourcc("GRBG"), {green, red, blue, green}},
      {fourcc("RGGB"), {red, green, green, blue}},
  };
  for (const row& r : k_tiles) {
    if (r.code != code) continue;
    for (int i = 0; i < 4; ++i) tile[i] = r.tile[i];
    return true;
  }
  return false;
}

void demosaic(const uint8_t* mosaic, int32_t w, int32_t h, const colour tile[4], uint8_t* out, bool bgr_order,
              bool four_bytes) {
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      neighbour_sum sums[3];
      sums_at(mosaic, w, h, tile, x, y, sums);
      const uint8_t r = rounded_mean(sums[red]), g = rounded_mean(sums[green]), b = rounded_mean(sums[blue]);
      *out++ = bgr_order ? b : r;
      *out++ = g;
      *out++ = bgr_order ? r : b;
      if (four_bytes) *out++ = 255;
    }
  }
}

void to_yuv(const uint8_t* mosaic, int32_t w, int32_t h, const colour tile[4], uint8_t* y_plane, uint8_t* u_plane,
            uint8_t* v_plane) {
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      neighbour_sum sums[3];
      sums_at(mosaic, w, h, tile, x, y, sums);
      const int value = k_weight_r[sums[red].count] * sums[red].sum + k_weight_g[sums[green].count] * sums[green].sum +
                        k_weight_b[sums[blue].count] * sums[blue].sum + 524288;
      *y_plane++ = clamp_byte(value >> 15);
    }
  }
  // Every 2 x 2 window of a mosaic holds one red, one blue and two green
  // samples; the last tile of an odd side is the window that ends at the
  // picture's edge.
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int32_t by = 0; by < ch; ++by) {
    const int32_t oy = by * 2 + 1 < h ? by * 2 : h - 2;
    for (int32_t bx = 0; bx < cw; ++bx) {
      const int32_t ox = bx * 2 + 1 < w ? bx * 2 : w - 2;
      int r = 0, g = 0, b = 0;
      for (int32_t dy = 0; dy < 2; ++dy) {
        for (int32_t dx = 0; dx < 2; ++dx) {
          const int sample = mosaic[static_cast<int64_t>(oy + dy) * w + ox + dx];
          switch (colour_at(tile, ox + dx, oy + dy)) {
            case red:
              r = sample;
              break;
            case green:
              g += sample;
              break;
            case blue:
              b = sample;
              break;
          }
        }
      }
      *u_plane++ = clamp_byte((-4878 * r - 4789 * g + 14456 * b + 4210688) >> 15);
      *v_plane++ = clamp_byte((14456 * r - 6052 * g - 2351 * b + 4210688) >> 15);
    }
  }
}

}  // namespace Pelnor::bayer
