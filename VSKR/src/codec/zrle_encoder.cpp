#include "vskr/codec/zrle_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/core/exception.h"

namespace vskr {
namespace {

constexpr int k_tile = 64;
constexpr int k_max_palette = 127;
constexpr size_t k_index_slots = 4096;
constexpr uint8_t k_empty_slot = 0xFF;

// Tile bytes at most: subencoding, a full palette, and every pixel as a
// four-byte CPIXEL with its run length, plus the extra length bytes of
// long runs.
constexpr size_t k_tile_output = 1 + k_max_palette * 4 + k_tile * k_tile * 5 + k_tile * k_tile / 255 + 16;

template <class P>
uint32_t start_slot(uint32_t p);
template <>
uint32_t start_slot<uint32_t>(uint32_t p) { return ((p >> 17) ^ p) & 0xFFF; }
template <>
uint32_t start_slot<uint16_t>(uint32_t p) { return (p & 0xFFF) ^ (p >> 9); }
template <>
uint32_t start_slot<uint8_t>(uint32_t p) { return p; }

// The colours of one tile in order of first appearance, with an
// open-addressing index from colour to palette index. The overflow slots
// keep every probe inside the table.
template <class P>
class colour_index {
public:
  void clear() {
    indices_.fill(k_empty_slot);
    count = 0;
  }

  // Enters p unless known; false when it was known already.
  bool add(P p) {
    uint32_t slot = start_slot<P>(p);
    while (indices_[slot] != k_empty_slot) {
      if (colours_[slot] == p) return false;
      ++slot;
    }
    indices_[slot] = uint8_t(count);
    colours_[slot] = p;
    palette[count++] = p;
    return true;
  }

  uint8_t find(P p) const {
    uint32_t slot = start_slot<P>(p);
    while (colours_[slot] != p || indices_[slot] == k_empty_slot) ++slot;
    return indices_[slot];
  }

  std::array<P, k_max_palette> palette{};
  int count = 0;

private:
  std::array<uint8_t, k_index_slots + k_max_palette> indices_{};
  std::array<P, k_index_slots + k_max_palette> colours_{};
};

// Writes into the tile's fixed output area.
struct tile_writer {
  uint8_t* pos;
  const cpixel_layout* layout;

  void byte(uint8_t b) { *pos++ = b; }
  template <class P>
  void cpixel(P p) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    std::memcpy(pos, bytes + layout->first, size_t(layout->cpixel_bytes));
    pos += layout->cpixel_bytes;
  }
  void run_length(int length) {
    int rest = length - 1;
    for (; rest >= 255; rest -= 255) *pos++ = 255;
    *pos++ = uint8_t(rest);
  }
};

int packed_bits(int colours) { return colours == 2 ? 1 : colours <= 4 ? 2 : 4; }

// One tile: its pixels (n of them, then the sentinel) already in the client
// format.
template <class P>
void code_tile(const P* pixels, int width, int height, const cpixel_layout& layout, colour_index<P>& index,
               tile_writer& out) {
  const int n = width * height;
  const int c = layout.cpixel_bytes;

  // First pass: runs, singles and colours. The sentinel ends the last run.
  index.clear();
  int64_t singles = 0, runs = 0, colours = 0;
  for (int i = 0; i < n;) {
    const P p = pixels[i];
    int end = i + 1;
    while (pixels[end] == p) ++end;
    if (end - i == 1) {
      ++singles;
    } else {
      ++runs;
    }
    if (colours < k_max_palette) {
      if (index.add(p)) ++colours;
    } else {
      ++colours;
    }
    i = end;
  }

  if (colours == 1) {
    out.byte(1);
    out.cpixel(pixels[0]);
    return;
  }

  const int64_t raw = int64_t(n) * c;
  const int64_t plain = (singles + runs) * (c + 1);
  bool use_rle = plain < raw;
  const int64_t best = std::min(raw, plain);
  bool use_palette = false;
  if (colours < 128) {
    const int64_t palette_rle = singles + 2 * runs + colours * c;
    use_rle = palette_rle < best || plain < raw;
    if (colours <= 16) {
      const int64_t best2 = std::min(best, palette_rle);
      const int64_t packed = int64_t(n) * packed_bits(int(colours)) / 8 + colours * c;
      use_rle = use_rle && best2 <= packed;
      use_palette = !(best <= palette_rle && best2 <= packed);
    } else {
      use_palette = !(best <= palette_rle);
    }
  }

  out.byte(uint8_t((use_palette ? colours : 0) | (use_rle ? 0x80 : 0)));
  if (use_palette) {
    for (int k = 0; k < index.count; ++k) out.cpixel(index.palette[size_t(k)]);
  }

  if (use_rle) {
    for (int i = 0; i < n;) {
      const P p = pixels[i];
      int end = i + 1;
      while (pixels[end] == p) ++end;
      const int length = end - i;
      if (use_palette) {
        const uint8_t at = index.find(p);
        if (length == 1) {
          out.byte(at);
        } else if (length == 2) {
          out.byte(at);
          out.byte(at);
        } else {
          out.byte(at | 0x80);
          out.run_length(length);
        }
      } else {
        out.cpixel(p);
        out.run_length(length);
      }
      i = end;
    }
  } else if (use_palette) {
    const int bits = packed_bits(int(colours));
    for (int y = 0; y < height; ++y) {
      const P* row = pixels + y * width;
      uint32_t byte = 0;
      int filled = 0;
      for (int x = 0; x < width; ++x) {
        byte = byte << bits | index.find(row[x]);
        filled += bits;
        if (filled == 8) {
          out.byte(uint8_t(byte));
          byte = 0;
          filled = 0;
        }
      }
      if (filled > 0) out.byte(uint8_t(byte << (8 - filled)));
    }
  } else {
    for (int i = 0; i < n; ++i) out.cpixel(pixels[i]);
  }
}

template <class P>
bool encode_tiles(const cpixel_layout& layout, const zrle_source& source, int32_t budget, vexa_abi::Rect& rect,
                  netbuf& tiles, size_t give_up_above) {
  // Rows packed, one spare pixel after the tile for the sentinel.
  std::array<P, k_tile * k_tile + 1> tile{};
  colour_index<P> index;
  std::array<uint8_t, k_tile_output> output;
  int64_t left = budget;
  size_t total = 0;

  for (int32_t ty = 0; ty < rect.height; ty += k_tile) {
    const int th = std::min(k_tile, rect.height - ty);
    for (int32_t tx = 0; tx < rect.width; tx += k_tile) {
      const int tw = std::min(k_tile, rect.width - tx);
      const vexa_abi::Rect area{rect.x + tx + source.offset_x, rect.y + ty + source.offset_y, tw, th};
      source.translate->translate_rect(source.pixels, source.stride, area, reinterpret_cast<uint8_t*>(tile.data()),
                                       tw * int(sizeof(P)));
      const int n = tw * th;
      tile[size_t(n)] = P(~tile[size_t(n - 1)]);

      tile_writer out{output.data(), &layout};
      code_tile<P>(tile.data(), tw, th, layout, index, out);
      const int written = int(out.pos - output.data());
      tiles.append(reinterpret_cast<const char*>(output.data()), written);
      left -= written / 2;
      total += size_t(written);
      if (total > give_up_above) return false;
    }
    if (left < 0) {
      const bool rows_left = ty + th < rect.height;
      rect.height = ty + th;
      return rows_left;
    }
  }
  return true;
}

}  // namespace

std::optional<cpixel_layout> zrle_cpixel_layout(const pixel_format& client) {
  switch (client.bpp) {
    case 8: return cpixel_layout{1, 1, 0};
    case 16: return cpixel_layout{2, 2, 0};
    case 32: break;
    default: return std::nullopt;
  }
  const auto below_24_bits = [](const channel& ch) { return (uint64_t(ch.max) << ch.shift) < (1u << 24); };
  const bool low = below_24_bits(client.red) && below_24_bits(client.green) && below_24_bits(client.blue);
  const bool high = client.red.shift >= 8 && client.green.shift >= 8 && client.blue.shift >= 8;
  // The CPIXEL drops the byte that carries no colour: in memory the last
  // one of a little-endian pixel whose colour sits low, the first one when
  // it sits high, and the other way round for big-endian pixels.
  if ((low && !client.big_endian) || (high && client.big_endian)) return cpixel_layout{4, 3, 0};
  if ((low && client.big_endian) || (high && !client.big_endian)) return cpixel_layout{4, 3, 1};
  return cpixel_layout{4, 4, 0};
}

int32_t zrle_budget(int32_t byte_limit, uint64_t written_in_update) {
  if (byte_limit <= 0) return zrle_max_budget;
  const int64_t left = int64_t(byte_limit) - int64_t(std::min<uint64_t>(written_in_update, INT32_MAX));
  return int32_t(std::clamp<int64_t>(left, 1, zrle_max_budget));
}

bool zrle_encode_tiles(const pixel_format& client, const zrle_source& source, int32_t budget, vexa_abi::Rect& rect,
                       netbuf& tiles, size_t give_up_above) {
  const std::optional<cpixel_layout> layout = zrle_cpixel_layout(client);
  if (!layout) return false;
  if (rect.width <= 0 || rect.height <= 0) return true;

  const int64_t row = int64_t(k_tile) * rect.width * layout->cpixel_bytes + rect.width / k_tile + 1;
  if (row + 11 + 5 * (row / 32768) > zrle_max_budget) throw vexa::exception("ZRLE: not enough space for first line?");

  switch (layout->pixel_bytes) {
    case 1: return encode_tiles<uint8_t>(*layout, source, budget, rect, tiles, give_up_above);
    case 2: return encode_tiles<uint16_t>(*layout, source, budget, rect, tiles, give_up_above);
    default: return encode_tiles<uint32_t>(*layout, source, budget, rect, tiles, give_up_above);
  }
}

}  // namespace vskr
