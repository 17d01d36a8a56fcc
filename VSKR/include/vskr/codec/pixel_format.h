#pragma once

#include <cstdint>

namespace vskr {

class stream_in;
class stream_out;

// One colour channel of a true-colour pixel: value = (pixel >> shift) & max.
// half is the rounding term of every scaling from this channel, and mask the
// channel's bits in place; make() fills both.
struct channel {
  uint32_t max = 0;
  uint32_t half = 0;
  uint32_t shift = 0;
  uint32_t mask = 0;

  static constexpr channel make(uint32_t max, uint32_t shift) {
    return channel{max, max >> 1, shift, shift < 32 ? max << shift : 0};
  }
};

// The pixel layout the two sides agree on. Only bpp, depth, the two flags
// and each channel's max and shift carry meaning; half and mask follow.
struct pixel_format {
  int32_t bpp = 32;
  int32_t depth = 24;
  bool big_endian = false;
  bool true_colour = true;
  channel red = channel::make(255, 16);
  channel green = channel::make(255, 8);
  channel blue = channel::make(255, 0);

  static constexpr pixel_format make(int32_t bpp, int32_t depth, bool big_endian, bool true_colour,
                                     uint32_t red_max, uint32_t green_max, uint32_t blue_max,
                                     uint32_t red_shift, uint32_t green_shift, uint32_t blue_shift) {
    return pixel_format{bpp,
                        depth,
                        big_endian,
                        true_colour,
                        channel::make(red_max, red_shift),
                        channel::make(green_max, green_shift),
                        channel::make(blue_max, blue_shift)};
  }

  int bytes_per_pixel() const { return bpp / 8; }
};

// Compares bpp, depth, both flags and each channel's max and shift.
bool pixel_format_equal(const pixel_format& a, const pixel_format& b);

// The 16-byte wire form, never compact: bpp, depth, big-endian and
// true-colour bytes, the three maxima as big-endian u16, the three shifts
// and three bytes of padding. A non-zero flag byte reads as true.
pixel_format read_pixel_format(stream_in& in);
void write_pixel_format(stream_out& out, const pixel_format& format);

// The 16-bit format of most 16-bit viewers and the capture format.
inline constexpr pixel_format k_rgb565 = pixel_format::make(16, 16, false, true, 31, 63, 31, 11, 5, 0);
inline constexpr pixel_format k_bgr32 = pixel_format::make(32, 24, false, true, 255, 255, 255, 16, 8, 0);

}  // namespace vskr
