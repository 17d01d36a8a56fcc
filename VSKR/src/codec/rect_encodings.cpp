#include "vskr/codec/rect_encodings.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/core/exception.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/zlib_stream.h"

namespace vskr {

namespace {

constexpr int k_tile = 64;
constexpr int k_band_pixels = 16384;

[[noreturn]] void no_more_data() { throw vexa::exception("no more data"); }

// The inflated tile data: every read is checked against what is there.
class tile_reader {
public:
  explicit tile_reader(std::span<const uint8_t> data) : data_(data) {}

  const uint8_t* take(size_t n) {
    if (n > data_.size() - pos_) no_more_data();
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint8_t byte() { return *take(1); }
  size_t pos() const { return pos_; }

  // 1 plus the length bytes, each 255 followed by another; a run that goes
  // past `left` pixels is refused as soon as the bytes say so.
  int run_length(int left) {
    int run = 1;
    uint8_t b;
    do {
      b = byte();
      run += b;
      if (run > left) throw vexa::exception("ZRLE run longer than tile");
    } while (b == 255);
    return run;
  }

private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

bool fits_low_bytes(const pixel_format& f) {
  for (const channel& c : {f.red, f.green, f.blue}) {
    if (c.shift >= 32 || (uint64_t{c.max} << c.shift) >= (1u << 24)) return false;
  }
  return true;
}

// One tile's palette indices, Bits to a pixel, rows starting on byte
// boundaries, taken a byte at a time. Check: the palette has fewer entries
// than the bits can index; the indices are then checked once for the tile
// rather than one by one, against a palette with a defined entry for every
// index the bits can give.
template <int Bits, bool Check>
void unpack_indices(const uint8_t* p, const vexa_abi::Rect& tile, const uint32_t* palette, int palette_size,
                    uint32_t* buffer) {
  constexpr int per_byte = 8 / Bits;
  constexpr uint32_t mask = (1u << Bits) - 1;
  const int whole = tile.width / per_byte;
  const int rest = tile.width % per_byte;
  const int row_bytes = whole + (rest > 0);
  uint32_t highest = 0;
  const auto unpack = [&](uint32_t byte, uint32_t* out, int pixels) {
    for (int k = 0; k < pixels; ++k) {
      const uint32_t index = (byte >> (8 - Bits * (k + 1))) & mask;
      if constexpr (Check) highest = std::max(highest, index);
      out[k] = palette[index];
    }
  };
  if constexpr (Bits == 1 && !Check) {
    // Two colours, as in text: each half byte picks one of sixteen runs of
    // four pixels, made once for the tile.
    uint32_t fours[16][4];
    for (uint32_t n = 0; n < 16; ++n) {
      for (int k = 0; k < 4; ++k) fours[n][k] = palette[(n >> (3 - k)) & 1];
    }
    for (int y = 0; y < tile.height; ++y, p += row_bytes) {
      uint32_t* out = buffer + y * tile.width;
      for (int b = 0; b < whole; ++b, out += 8) {
        std::memcpy(out, fours[p[b] >> 4], sizeof fours[0]);
        std::memcpy(out + 4, fours[p[b] & 15], sizeof fours[0]);
      }
      if (rest > 0) unpack(p[whole], out, rest);
    }
    return;
  }
  for (int y = 0; y < tile.height; ++y, p += row_bytes) {
    uint32_t* out = buffer + y * tile.width;
    for (int b = 0; b < whole; ++b, out += per_byte) unpack(p[b], out, per_byte);
    if (rest > 0) unpack(p[whole], out, rest);
  }
  if (Check && highest >= uint32_t(palette_size)) throw vexa::exception("ZRLE palette index out of range");
}

template <int Bits>
void unpack_indices(const uint8_t* p, const vexa_abi::Rect& tile, const uint32_t* palette, int palette_size,
                    uint32_t* buffer) {
  if (palette_size == 1 << Bits) {
    unpack_indices<Bits, false>(p, tile, palette, palette_size, buffer);
  } else {
    unpack_indices<Bits, true>(p, tile, palette, palette_size, buffer);
  }
}

// count pixels of Read's layout from p into out.
template <class Read>
void convert(const uint8_t* p, size_t count, Read read, uint32_t* out) {
  size_t i = 0;
  if constexpr (std::is_same_v<Read, pixel_readers::low_bytes<3>> && std::endian::native == std::endian::little) {
    // Every pixel but the last has a byte after it: one four-byte load
    // takes the pixel, and the alpha replaces that byte.
    for (; i + 1 < count; ++i, p += 3) {
      uint32_t word;
      std::memcpy(&word, p, 4);
      out[i] = word | 0xFF000000u;
    }
  }
  for (; i < count; ++i, p += Read::bytes) out[i] = read(p);
}

template <class Read>
void draw_tile(tile_reader& in, const vexa_abi::Rect& tile, Read read, vexa_abi::image_frame_ifc& frame,
               uint32_t* buffer) {
  constexpr size_t cbytes = Read::bytes;
  const int count = tile.width * tile.height;
  const uint8_t sub = in.byte();
  const int palette_size = sub & 127;
  if (palette_size == 1) {
    frame.fill(tile, read(in.take(cbytes)));
    return;
  }
  uint32_t palette[256];
  convert(in.take(size_t(palette_size) * cbytes), size_t(palette_size), read, palette);
  auto from_palette = [&](uint32_t index) {
    if (index >= uint32_t(palette_size)) throw vexa::exception("ZRLE palette index out of range");
    return palette[index];
  };

  if (sub == 0) {
    convert(in.take(size_t(count) * cbytes), size_t(count), read, buffer);
  } else if (sub < 128) {
    const int bits = palette_size <= 2 ? 1 : palette_size <= 4 ? 2 : palette_size <= 16 ? 4 : 8;
    const uint8_t* p = in.take(size_t((tile.width * bits + 7) / 8) * tile.height);
    // Indices past the palette are refused after the tile; until then they
    // read a defined entry.
    std::fill(palette + palette_size, palette + (1 << bits), 0u);
    switch (bits) {
      case 1: unpack_indices<1>(p, tile, palette, palette_size, buffer); break;
      case 2: unpack_indices<2>(p, tile, palette, palette_size, buffer); break;
      case 4: unpack_indices<4>(p, tile, palette, palette_size, buffer); break;
      default: unpack_indices<8>(p, tile, palette, palette_size, buffer); break;
    }
  } else {
    for (int done = 0; done < count;) {
      uint32_t colour;
      int run = 1;
      if (palette_size == 0) {
        colour = read(in.take(cbytes));
        run = in.run_length(count - done);
      } else {
        const uint8_t index = in.byte();
        colour = from_palette(index & 127u);
        if (index & 128) run = in.run_length(count - done);
      }
      std::fill_n(buffer + done, run, colour);
      done += run;
    }
  }
  frame.write(tile, reinterpret_cast<const uint8_t*>(buffer), tile.width * 4);
}

}  // namespace

frame_pixels::frame_pixels(const pixel_format& format, const uint32_t* colour_table)
    : pixel_bytes_(format.bpp / 8), cpixel_bytes_(format.bpp / 8), colour_table_(colour_table) {
  if (format.bpp == 32 && format.true_colour) {
    if (fits_low_bytes(format)) {
      cpixel_bytes_ = 3;
    } else if (format.red.shift >= 8 && format.green.shift >= 8 && format.blue.shift >= 8) {
      cpixel_bytes_ = 3;
      cpixel_high_ = true;
    }
  }
}

uint64_t rect_payload_bound(const vexa_abi::Rect& rect, int bpp) {
  const uint64_t w = uint64_t(std::max(rect.width, 0)), h = uint64_t(std::max(rect.height, 0));
  const uint64_t tiles = ((w + k_tile - 1) / k_tile) * ((h + k_tile - 1) / k_tile);
  return w * h * (uint64_t(std::max(bpp, 0)) / 8 + 1) + 512 * tiles + 65536;
}

void check_rect_payload(uint64_t length, const vexa_abi::Rect& rect, int bpp) {
  if (length > rect_payload_bound(rect, bpp)) throw vexa::exception("rectangle data too large");
}

uint64_t raw_payload_size(const vexa_abi::Rect& rect, const frame_pixels& pixels) {
  return uint64_t(std::max(rect.width, 0)) * uint64_t(std::max(rect.height, 0)) * uint64_t(pixels.pixel_bytes());
}

void draw_raw(std::span<const uint8_t> payload, const vexa_abi::Rect& rect, const frame_pixels& pixels,
              vexa_abi::image_frame_ifc& frame) {
  if (payload.size() < raw_payload_size(rect, pixels)) no_more_data();
  if (!pixels.drawable() || rect.width <= 0 || rect.height <= 0) return;
  const int rows = std::max(1, k_band_pixels / rect.width);
  std::vector<uint32_t> buffer(size_t(rect.width) * std::min(rows, rect.height));
  pixels.with_pixel_reader([&](auto read) {
    const uint8_t* p = payload.data();
    for (int y = 0; y < rect.height; y += rows) {
      const int band = std::min(rows, rect.height - y);
      const size_t count = size_t(band) * rect.width;
      convert(p, count, read, buffer.data());
      p += count * read.bytes;
      frame.write({rect.x, rect.y + y, rect.width, band}, reinterpret_cast<const uint8_t*>(buffer.data()),
                  rect.width * 4);
    }
  });
}

void draw_copy_rect(const vexa_abi::Rect& rect, const vexa_abi::Point& source, vexa_abi::image_frame_ifc& frame) {
  const uint64_t size = frame.size();
  const int64_t width = vexa_abi::frame_width(size), height = vexa_abi::frame_height(size);
  if (source.x < 0 || source.y < 0 || int64_t{source.x} + rect.width > width ||
      int64_t{source.y} + rect.height > height) {
    throw vexa::exception("CopyRect source outside the desktop");
  }
  frame.copy_rect(rect, source);
}

size_t draw_zrle_tiles(std::span<const uint8_t> tiles, const vexa_abi::Rect& rect, const frame_pixels& pixels,
                       vexa_abi::image_frame_ifc& frame) {
  if (!pixels.drawable()) throw vexa::exception("ZRLE pixels not 8, 16 or 32 bits");
  tile_reader in(tiles);
  uint32_t buffer[k_tile * k_tile];
  pixels.with_cpixel_reader([&](auto read) {
    for (int ty = 0; ty < rect.height; ty += k_tile) {
      for (int tx = 0; tx < rect.width; tx += k_tile) {
        const vexa_abi::Rect tile{rect.x + tx, rect.y + ty, std::min(k_tile, rect.width - tx),
                                  std::min(k_tile, rect.height - ty)};
        draw_tile(in, tile, read, frame, buffer);
      }
    }
  });
  return in.pos();
}

void read_raw(stream_in& in, const vexa_abi::Rect& rect, const frame_pixels& pixels, vexa_abi::image_frame_ifc& frame) {
  const uint64_t size = raw_payload_size(rect, pixels);
  in.need(size);
  draw_raw({in.pos, size}, rect, pixels, frame);
  in.pos += size;
}

void read_copy_rect(stream_in& in, const vexa_abi::Rect& rect, vexa_abi::image_frame_ifc& frame) {
  draw_copy_rect(rect, read_point(in), frame);
}

void read_zrle(stream_in& in, const vexa_abi::Rect& rect, vexa::refc_obj<stream_decompress>& decompressor,
               const frame_pixels& pixels, vexa_abi::image_frame_ifc& frame) {
  const int bpp = pixels.pixel_bytes() * 8;
  const uint64_t bound = rect_payload_bound(rect, bpp);
  stream_in_zip tiles(in, decompressor, bound);
  check_rect_payload(tiles.compressed_length(), rect, bpp);
  tiles.need(0);
  draw_zrle_tiles({tiles.pos, tiles.remaining()}, rect, pixels, frame);
}

void apply_cursor_mask(int width, int height, uint32_t* pixels, const uint8_t* mask) {
  const int row_bytes = (width + 7) / 8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((mask[y * row_bytes + x / 8] & (0x80 >> (x % 8))) == 0) pixels[y * width + x] &= 0x00FFFFFF;
    }
  }
}

}  // namespace vskr
