#pragma once

#include <cstdint>
#include <span>

#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "common/plugin-host/image_frame_abi.h"
#include "vskr/codec/pixel_format.h"

// The viewer's readers of the pixel-carrying rectangle payloads (Raw,
// CopyRect, ZRLE; JPG is the JPEG decoder's) and the drawing under them.
// A reader either reads its payload whole or throws vskr::incomplete before
// anything is drawn or inflated, so the message can be parsed again from its
// start when more bytes have come.

namespace vskr {

class stream_in;
class stream_decompress;

// Readers of one wire pixel or ZRLE CPIXEL each, fixed to one layout at
// compile time: `bytes` is what one pixel takes, the call gives the frame
// pixel 0xAARRGGBB with alpha 0xFF.
namespace pixel_readers {

// Three bytes holding the low 24 bits of a little-endian word, and the
// pixels of a 32-bit word, which are its low 24 bits.
template <int Bytes>
struct low_bytes {
  static constexpr int bytes = Bytes;
  uint32_t operator()(const uint8_t* p) const {
    return 0xFF000000u | uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
};
// Three bytes holding the upper three bytes of the word.
struct high_bytes {
  static constexpr int bytes = 3;
  uint32_t operator()(const uint8_t* p) const { return 0xFF000000u | uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16; }
};
struct rgb565 {
  static constexpr int bytes = 2;
  uint32_t operator()(const uint8_t* p) const {
    const uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    const uint32_t r5 = (word >> 11) & 31, g6 = (word >> 5) & 63, b5 = word & 31;
    return 0xFF000000u | ((r5 << 3 | r5 >> 2) << 16) | ((g6 << 2 | g6 >> 4) << 8) | (b5 << 3 | b5 >> 2);
  }
};
// An index into the viewer's colour table.
struct indexed {
  static constexpr int bytes = 1;
  const uint32_t* table;
  uint32_t operator()(const uint8_t* p) const { return table[*p]; }
};

}  // namespace pixel_readers

// Turns pixels of the format in force into 0xAARRGGBB frame pixels with
// alpha 0xFF: 32 bpp takes the low 24 bits of the little-endian word, 16 bpp
// expands RGB565, 8 bpp looks its index up in the viewer's colour table.
class frame_pixels {
public:
  // colour_table holds 256 frame pixels and is used for 8 bpp only; the
  // caller keeps it alive.
  frame_pixels(const pixel_format& format, const uint32_t* colour_table);

  // Bytes of one wire pixel, and of one ZRLE CPIXEL.
  int pixel_bytes() const { return pixel_bytes_; }
  int cpixel_bytes() const { return cpixel_bytes_; }
  // Whether this bits-per-pixel can be drawn at all.
  bool drawable() const { return pixel_bytes_ == 1 || pixel_bytes_ == 2 || pixel_bytes_ == 4; }

  // Calls draw with the reader of this format's wire pixels, or of its
  // CPIXELs, and answers what it answers: the pixel loops are compiled once
  // per layout instead of asking for the layout at every pixel. An
  // undrawable format gets the colour table's reader.
  template <class Draw>
  decltype(auto) with_pixel_reader(Draw&& draw) const {
    switch (pixel_bytes_) {
      case 4: return draw(pixel_readers::low_bytes<4>{});
      case 2: return draw(pixel_readers::rgb565{});
      default: return draw(pixel_readers::indexed{colour_table_});
    }
  }
  template <class Draw>
  decltype(auto) with_cpixel_reader(Draw&& draw) const {
    if (cpixel_bytes_ == 3 && pixel_bytes_ == 4) {
      if (cpixel_high_) return draw(pixel_readers::high_bytes{});
      return draw(pixel_readers::low_bytes<3>{});
    }
    return with_pixel_reader(draw);
  }

  uint32_t pixel(const uint8_t* p) const {
    return with_pixel_reader([p](auto read) { return read(p); });
  }
  uint32_t cpixel(const uint8_t* p) const {
    return with_cpixel_reader([p](auto read) { return read(p); });
  }

private:
  int pixel_bytes_;
  int cpixel_bytes_;
  // A three-byte CPIXEL holding the upper three bytes of the pixel.
  bool cpixel_high_ = false;
  const uint32_t* colour_table_;
};

// The most bytes a pixel rectangle's payload may take, compressed or not:
// every pixel at bytes per pixel + 1, 512 bytes per ZRLE tile and 64 KiB
// besides. It covers all tile data a sender can need for the rectangle.
uint64_t rect_payload_bound(const vexa_abi::Rect& rect, int bpp);
// Throws vexa::exception "rectangle data too large" when length exceeds
// rect_payload_bound; called before anything of the payload is buffered.
void check_rect_payload(uint64_t length, const vexa_abi::Rect& rect, int bpp);

// Bytes of a Raw payload of rect.
uint64_t raw_payload_size(const vexa_abi::Rect& rect, const frame_pixels& pixels);

// Draws a complete Raw payload into frame in bands of at most 16384 pixels.
// Nothing is drawn for an undrawable bits-per-pixel. Throws vexa::exception
// "no more data" when the payload is shorter than the rectangle.
void draw_raw(std::span<const uint8_t> payload, const vexa_abi::Rect& rect, const frame_pixels& pixels,
              vexa_abi::image_frame_ifc& frame);

// Copies the block at source onto rect inside frame. Throws vexa::exception
// "CopyRect source outside the desktop" unless the source block lies inside
// the frame.
void draw_copy_rect(const vexa_abi::Rect& rect, const vexa_abi::Point& source, vexa_abi::image_frame_ifc& frame);

// Draws the inflated tiles of one ZRLE rectangle into frame, tile by tile.
// Throws vexa::exception "no more data" when the tiles need more bytes than
// given, "ZRLE palette index out of range" for an index at or past the
// tile's palette, "ZRLE run longer than tile" for a run past the tile's
// last pixel and "ZRLE pixels not 8, 16 or 32 bits" for an undrawable
// format. Returns the bytes the tiles took.
size_t draw_zrle_tiles(std::span<const uint8_t> tiles, const vexa_abi::Rect& rect, const frame_pixels& pixels,
                       vexa_abi::image_frame_ifc& frame);

// Waits for the whole Raw payload of rect, then draws it as draw_raw does
// and reads on after it.
void read_raw(stream_in& in, const vexa_abi::Rect& rect, const frame_pixels& pixels, vexa_abi::image_frame_ifc& frame);

// Reads the source point of a CopyRect and copies as draw_copy_rect does.
void read_copy_rect(stream_in& in, const vexa_abi::Rect& rect, vexa_abi::image_frame_ifc& frame);

// Reads one ZRLE rectangle: its compressed length, refused with "rectangle
// data too large" above rect_payload_bound before anything is buffered;
// vskr::incomplete until all compressed bytes are there; then they are
// inflated by the connection's decompressor (created when the holder is
// empty), at most rect_payload_bound bytes of output ("zlib_stream: inflated
// data over limit" past it), and drawn as draw_zrle_tiles does. Tiles that
// need more than the inflated bytes fail with "no more data"; the
// decompressor has taken every compressed byte by then, so the next
// rectangle continues the stream correctly.
void read_zrle(stream_in& in, const vexa_abi::Rect& rect, vexa::refc_obj<stream_decompress>& decompressor,
               const frame_pixels& pixels, vexa_abi::image_frame_ifc& frame);

// Makes the pixels of a width x height cursor transparent where its mask
// (rows of (width + 7) / 8 bytes, most significant bit first) is 0.
void apply_cursor_mask(int width, int height, uint32_t* pixels, const uint8_t* mask);

}  // namespace vskr
