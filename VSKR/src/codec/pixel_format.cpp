#include "vskr/codec/pixel_format.h"

#include "vskr/codec/stream.h"

namespace vskr {

bool pixel_format_equal(const pixel_format& a, const pixel_format& b) {
  auto same = [](const channel& x, const channel& y) { return x.max == y.max && x.shift == y.shift; };
  return a.bpp == b.bpp && a.depth == b.depth && a.big_endian == b.big_endian && a.true_colour == b.true_colour &&
         same(a.red, b.red) && same(a.green, b.green) && same(a.blue, b.blue);
}

pixel_format read_pixel_format(stream_in& in) {
  // All 16 bytes or none, so that a cut format never leaves half a record.
  in.need(16);
  const int32_t bpp = read_u8(in);
  const int32_t depth = read_u8(in);
  const bool big_endian = read_u8(in) != 0;
  const bool true_colour = read_u8(in) != 0;
  const uint32_t red_max = read_plain_u16(in);
  const uint32_t green_max = read_plain_u16(in);
  const uint32_t blue_max = read_plain_u16(in);
  const uint32_t red_shift = read_u8(in);
  const uint32_t green_shift = read_u8(in);
  const uint32_t blue_shift = read_u8(in);
  skip(in, 3);
  return pixel_format::make(bpp, depth, big_endian, true_colour, red_max, green_max, blue_max, red_shift, green_shift,
                            blue_shift);
}

void write_pixel_format(stream_out& out, const pixel_format& format) {
  write_u8(out, static_cast<uint8_t>(format.bpp));
  write_u8(out, static_cast<uint8_t>(format.depth));
  write_u8(out, format.big_endian ? 1 : 0);
  write_u8(out, format.true_colour ? 1 : 0);
  for (const channel* c : {&format.red, &format.green, &format.blue}) write_plain_u16(out, static_cast<uint16_t>(c->max));
  for (const channel* c : {&format.red, &format.green, &format.blue}) write_u8(out, static_cast<uint8_t>(c->shift));
  for (int i = 0; i < 3; ++i) write_u8(out, 0);
}

}  // namespace vskr
