/*
 * Checks the ZRLE tile coder byte by byte: which form it picks for a tile, how a pixel is packed
 * for the client's format, and where a byte budget or a trial limit stops it. Most tests paint a
 * small desktop from a function of the position, have it coded through a translator, and compare
 * the tile data, the rectangle and the result with values worked out by hand. The coder changes
 * the rectangle it is given, so a test must read the height after the call. The last test closes
 * the loop by drawing the coded tiles with the viewer's reader and comparing pixels.
 */
#include "vskr/codec/zrle_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "memory_frame.h"
#include "scripted_desktop.h"
#include "testing/support.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/translator.h"

namespace {

using vexa_testing::raw;
using vskr::k_bgr32;
using vskr_testing::scripted_frame;

constexpr uint32_t A = 0x00112233;
constexpr uint32_t B = 0x00445566;
constexpr uint32_t C = 0x00778899;

// The three low bytes, lowest first, as a k_bgr32 client gets them: A becomes 33 22 11. The top
// byte is dropped.
std::string cpixel(uint32_t rgb) { return raw({int(rgb & 255), int((rgb >> 8) & 255), int((rgb >> 16) & 255)}); }
std::string bytes(int count, int value) { return std::string(size_t(count), char(value)); }

// A desktop of 32-bit pixels painted by a function of the position, and
// the tile data the coder makes of one rectangle of it.
struct coded {
  std::string tiles;
  // As the coder left it: its height shrinks when the budget cuts the rectangle, so it can differ
  // from the one asked for.
  vexa_abi::Rect rect;
  // Not a sign of a cut: a cut rectangle still gives true, while a budget spent in the last row of
  // tiles gives false with the height unchanged.
  bool result = false;
};

coded encode(int width, int height, const std::function<uint32_t(int, int)>& paint, vexa_abi::Rect rect,
             int32_t budget = vskr::zrle_max_budget, const vskr::pixel_format& client = k_bgr32) {
  vexa::refc_obj<scripted_frame> frame(new scripted_frame(width, height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) frame->at(x, y) = paint(x, y);
  }
  vskr::translator translate;
  translate.init(k_bgr32, nullptr, client, nullptr);
  int32_t stride = 0;
  // Fills in stride, so it has to run before the source below is built.
  const uint8_t* pixels = frame->pixels(stride);
  netbuf out;
  coded result;
  result.rect = rect;
  result.result = vskr::zrle_encode_tiles(client, vskr::zrle_source{&translate, pixels, stride, 0, 0}, budget,
                                          result.rect, out);
  result.tiles = out.to_string();
  return result;
}

coded encode_tile(const std::function<uint32_t(int, int)>& paint) { return encode(64, 64, paint, {0, 0, 64, 64}); }

TEST(ZrleTiles, EachTileTakesTheCheapestForm) {
  std::string stripes = raw({2}) + cpixel(A) + cpixel(B);
  // One bit per pixel, leftmost in the high bit: A is index 0 and B index 1, so a row reads
  // 01010101, which is 0x55, and 64 pixels take 8 bytes.
  for (int row = 0; row < 64; ++row) stripes += bytes(8, 0x55);
  std::string rows_palette = raw({20 | 0x80});
  for (int k = 0; k < 20; ++k) rows_palette += cpixel(0x010101u * uint32_t(k + 1));
  // Each row is one run: the palette index with the high bit set, then the length less one, 63. In
  // all 1 + 60 + 128 = 189 bytes, against 1 + 64 * 4 = 257 for plain run-length.
  for (int row = 0; row < 64; ++row) rows_palette += raw({(row % 20) | 0x80, 63});

  struct Case {
    const char* name;
    std::function<uint32_t(int, int)> paint;
    std::string tiles;
  };
  // A run's length is stored less one, as bytes of 255 and a last byte below 255. Half a tile is
  // 2048 pixels: 2047 = 8 * 255 + 7. A run of 256 needs 255 and then 0, a run of 255 just 254, and
  // the remaining 3585 pixels give 3584 = 14 * 255 + 14. The halves take 25 bytes as plain runs
  // and would take 27 with a palette, so the plain form wins by two.
  const Case cases[] = {
      {"solid", [](int, int) { return A; }, raw({1}) + cpixel(A)},
      {"two-colour stripes: packed palette", [](int x, int) { return x % 2 ? B : A; }, stripes},
      {"halves: plain run-length", [](int, int y) { return y < 32 ? A : B; },
       raw({128}) + cpixel(A) + bytes(8, 255) + raw({7}) + cpixel(B) + bytes(8, 255) + raw({7})},
      {"runs of 256 and 255", [](int x, int y) { const int i = y * 64 + x; return i < 256 ? A : i < 511 ? B : C; },
       raw({128}) + cpixel(A) + raw({255, 0}) + cpixel(B) + raw({254}) + cpixel(C) + bytes(14, 255) + raw({14})},
      {"twenty colours in rows: palette run-length", [](int, int y) { return 0x010101u * uint32_t(y % 20 + 1); },
       rows_palette},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const coded out = encode_tile(c.paint);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.tiles, c.tiles);
  }
}

TEST(ZrleTiles, ManyColoursGetNoPalette) {
  // Every pixel its own colour: raw (12288) beats plain run-length (16384).
  const coded distinct = encode_tile([](int x, int y) { return uint32_t(y * 64 + x) * 0x0301; });
  ASSERT_EQ(distinct.tiles.size(), 1u + 4096 * 3);
  EXPECT_EQ(distinct.tiles[0], 0);
  EXPECT_EQ(distinct.tiles.substr(1, 6), cpixel(0) + cpixel(0x0301));

  // 127 colours, then singles of two of them: every run start after the
  // 127th colour counts one more, so no palette, although the tile has only
  // 127 colours and a palette run-length form (4477 bytes) would beat raw.
  const coded counted = encode_tile([](int x, int y) {
    const int i = y * 64 + x;
    return i < 127 ? uint32_t(i) : uint32_t(i % 2);
  });
  ASSERT_EQ(counted.tiles.size(), 1u + 4096 * 3);
  EXPECT_EQ(counted.tiles[0], 0);
}

TEST(ZrleTiles, TheCpixelFollowsTheClientFormat) {
  using vskr::pixel_format;
  struct Case {
    const char* name;
    pixel_format format;
    std::optional<vskr::cpixel_layout> layout;
  };
  // Layouts are pixel bytes, cpixel bytes, and the offset of the first byte sent. Three bytes do
  // when the colour leaves the first or last byte of the pixel in memory unused, so byte order
  // matters as much as the shifts: low bits start at offset 0 in little-endian and at 1 in
  // big-endian.
  const Case cases[] = {
      {"low bytes, little-endian", k_bgr32, vskr::cpixel_layout{4, 3, 0}},
      {"high bytes, little-endian", pixel_format::make(32, 24, false, true, 255, 255, 255, 24, 16, 8),
       vskr::cpixel_layout{4, 3, 1}},
      {"low bytes, big-endian", pixel_format::make(32, 24, true, true, 255, 255, 255, 16, 8, 0),
       vskr::cpixel_layout{4, 3, 1}},
      {"high bytes, big-endian", pixel_format::make(32, 24, true, true, 255, 255, 255, 24, 16, 8),
       vskr::cpixel_layout{4, 3, 0}},
      {"30 bits of colour", pixel_format::make(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0),
       vskr::cpixel_layout{4, 4, 0}},
      {"16 bits", vskr::k_rgb565, vskr::cpixel_layout{2, 2, 0}},
      {"8 bits", pixel_format::make(8, 8, false, true, 7, 7, 3, 0, 3, 6), vskr::cpixel_layout{1, 1, 0}},
      {"24 bits", pixel_format::make(24, 24, false, true, 255, 255, 255, 16, 8, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = vskr::zrle_cpixel_layout(c.format);
    ASSERT_EQ(layout.has_value(), c.layout.has_value());
    // Both sides are empty here, so there is nothing to dereference.
    if (!layout) continue;
    EXPECT_EQ(layout->pixel_bytes, c.layout->pixel_bytes);
    EXPECT_EQ(layout->cpixel_bytes, c.layout->cpixel_bytes);
    EXPECT_EQ(layout->first, c.layout->first);
  }

  // The colour of a high-byte client pixel is in its last three bytes.
  const auto high = pixel_format::make(32, 24, false, true, 255, 255, 255, 24, 16, 8);
  EXPECT_EQ(encode(64, 64, [](int, int) { return A; }, {0, 0, 64, 64}, vskr::zrle_max_budget, high).tiles,
            raw({1}) + cpixel(A));
  const auto word = pixel_format::make(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0);
  EXPECT_EQ(encode(64, 64, [](int, int) { return 0; }, {0, 0, 64, 64}, vskr::zrle_max_budget, word).tiles,
            raw({1, 0, 0, 0, 0}));

  // No translator is asked for a size ZRLE cannot carry.
  vexa_abi::Rect rect{0, 0, 8, 8};
  netbuf out;
  EXPECT_FALSE(vskr::zrle_encode_tiles(pixel_format::make(24, 24, false, true, 255, 255, 255, 16, 8, 0),
                                       vskr::zrle_source{}, 1, rect, out));
  EXPECT_EQ(out.size(), 0);
}

TEST(ZrleTiles, TheBudgetCutsAtARowOfTiles) {
  const auto solid = [](int, int) { return A; };
  struct Case {
    const char* name;
    vexa_abi::Rect rect;
    int32_t budget;
    int32_t height;
    bool result;
    size_t tiles;
  };
  // Solid tiles take 4 bytes each, and a width of 130 makes three tiles per row (64, 64 and 2). A
  // budget of 1 is passed by the first tile, yet the whole row is still written, because a cut
  // falls only between rows.
  const Case cases[] = {
      {"budget left", {0, 0, 130, 200}, vskr::zrle_max_budget, 200, true, 12},
      {"cut after the first row", {0, 0, 130, 200}, 1, 64, true, 3},
      {"spent in the last row", {0, 0, 130, 40}, 1, 40, false, 3},
      {"empty", {0, 0, 0, 20}, 1, 20, true, 0},
      {"negative", {0, 0, 5, -1}, 1, -1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const coded out = encode(130, 200, solid, c.rect, c.budget);
    EXPECT_EQ(out.rect.height, c.height);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.tiles.size(), c.tiles * 4);
  }

  // A row of tiles that may not fit in 4 MiB is refused before any pixel is
  // read.
  vskr::translator translate;
  // At full tile height this width needs 22000 * 64 * 3 = 4224000 bytes, over 4194304. The single
  // pixel row would fit easily, but its height does not count.
  vexa_abi::Rect wide{0, 0, 22000, 1};
  netbuf out;
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              vskr::zrle_encode_tiles(k_bgr32, vskr::zrle_source{&translate, nullptr, 0, 0, 0}, 1, wide, out);
            }),
            "ZRLE: not enough space for first line?");
}

TEST(ZrleTiles, ATrialGivesUpOnceTheTileDataGrowsPastItsMost) {
  // Neighbours in a row differ by 131, so there are no runs to save bytes and the tiles come out
  // raw.
  const auto paint = [](int x, int y) { return uint32_t(x * 131 + y * 7919) & 0xFFFFFF; };
  vexa::refc_obj<scripted_frame> frame(new scripted_frame(130, 64));
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 130; ++x) frame->at(x, y) = paint(x, y);
  }
  vskr::translator translate;
  translate.init(k_bgr32, nullptr, k_bgr32, nullptr);
  int32_t stride = 0;
  // Braces evaluate left to right, so pixels() has set stride before stride is read.
  const vskr::zrle_source source{&translate, frame->pixels(stride), stride, 0, 0};
  // Three raw tiles of 12289, 12289 and 385 bytes.
  struct Case {
    size_t most;
    bool result;
    size_t tiles;
  };
  // The size is checked after a tile is written, and only going over stops the coder: with 12289
  // the first tile fits exactly and the second, at 24578, ends the trial. What was written stays
  // in the output.
  const Case cases[] = {{24963, true, 24963}, {24962, false, 24963}, {12289, false, 24578}, {100, false, 12289}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    vexa_abi::Rect rect{0, 0, 130, 64};
    netbuf out;
    EXPECT_EQ(vskr::zrle_encode_tiles(k_bgr32, source, vskr::zrle_max_budget, rect, out, c.most), c.result);
    EXPECT_EQ(size_t(out.size()), c.tiles);
  }
}

TEST(ZrleTiles, BudgetOfARectangle) {
  struct Case {
    int32_t limit;
    uint64_t written;
    int32_t budget;
  };
  // A limit of 0 means the maximum whatever was written. Otherwise the rest of the limit is kept
  // between 1 and 4194304, also when more was written than the limit allows.
  const Case cases[] = {{0, 0, 4194304}, {0, 99999999, 4194304}, {10, 3, 7}, {10, 10, 1},
                        {10, 5000, 1},   {5000000, 0, 4194304}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.written);
    EXPECT_EQ(vskr::zrle_budget(c.limit, c.written), c.budget);
  }
}

// Text-like and photo-like desktops come back through the viewer's tile
// reader as they were, in every tile form the coder picks.
TEST(ZrleTiles, TheViewersReaderDrawsTheDesktop) {
  uint32_t seed = 1;
  // Each call gives a new value whatever the position, so the desktop has to be recorded while it
  // is painted.
  const auto noise = [&seed](int, int) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) & 0xFFFFFF;
  };
  const auto text = [](int x, int y) {
    if ((y / 12) % 2 == 0 && (x * 7 + y * 3) % 11 < 3) return 0x000000u;
    return y < 20 ? 0x3366CCu : 0xFFFFFFu;
  };
  const auto gradient = [](int x, int y) { return uint32_t((x / 3) % 40) * 0x030201u + uint32_t(y % 5); };
  struct Case {
    const char* name;
    std::function<uint32_t(int, int)> paint;
  };
  const Case cases[] = {{"photo", noise}, {"text", text}, {"gradient", gradient}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts off the tile grid and leaves narrower tiles at the right (22 pixels) and bottom (3
    // pixels).
    const vexa_abi::Rect rect{3, 5, 150, 131};
    std::vector<uint32_t> desktop(200 * 140);
    const coded out = encode(200, 140, [&](int x, int y) { return desktop[size_t(y) * 200 + x] = c.paint(x, y); },
                             rect);
    ASSERT_TRUE(out.result);
    auto frame = vskr_testing::memory_frame::make(200, 140);
    const vskr::frame_pixels pixels(k_bgr32, nullptr);
    const auto* data = reinterpret_cast<const uint8_t*>(out.tiles.data());
    // The reader must consume exactly what the coder wrote.
    EXPECT_EQ(vskr::draw_zrle_tiles({data, out.tiles.size()}, rect, pixels, *frame.get()), out.tiles.size());
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
      for (int x = rect.x; x < rect.x + rect.width; ++x) {
        // Tiles carry no top byte; the drawn frame has it set to 0xFF.
        ASSERT_EQ(frame->pixel(x, y), 0xFF000000u | desktop[size_t(y) * 200 + x]) << x << "," << y;
      }
    }
  }
}

}  // namespace
