/*
 * Draws ZRLE, raw and CopyRect rectangles from hand-built bytes into an in-memory frame and
 * compares the pixels with worked-out values. The first half calls the drawing functions on bytes
 * already in memory, where short input throws an error with the text "no more data". The second
 * half calls the readers over a stream, where short input throws vskr::incomplete and the caller
 * may try again from the start. The ZRLE readers share one zlib stream, so payloads must be read
 * by one decompressor in the order one compressor made them. A marker byte after most stream
 * payloads shows that a reader stopped exactly at the end of its own data.
 */
#include "vskr/codec/rect_encodings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "memory_frame.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/zlib_stream.h"
#include "vskr/protocol/incomplete.h"

namespace {

using vexa_testing::raw;
using vskr_testing::memory_frame;

const uint32_t k_white = 0xFFFFFFFF;  // a fresh memory frame's pixels

// The span borrows the string's bytes. A temporary string passed here lives until the end of the
// full expression, which is long enough for the call it feeds, but the span must not be kept in a
// variable after that.
std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The three-byte CPIXEL of a BGR32 colour.
std::string cpixel(uint32_t rgb) { return raw({int(rgb & 255), int((rgb >> 8) & 255), int((rgb >> 16) & 255)}); }

// The palette pointer is null because a true-colour pixel carries its own channels.
const vskr::frame_pixels k_bgr32_pixels(vskr::k_bgr32, nullptr);

// Every pixel of area in frame has colour; the rest of the frame is white.
void expect_only(memory_frame& frame, const std::vector<std::pair<vexa_abi::Rect, uint32_t>>& areas) {
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      uint32_t expected = k_white;
      // The loop has no break, so where areas overlap the last one listed wins. Tests use this to
      // list a background first and the exceptions to it afterwards.
      for (const auto& [area, colour] : areas) {
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) expected = colour;
      }
      // The assertion stops at the first wrong pixel instead of reporting thousands. It returns
      // from this helper alone, so the calling test goes on with its next statement.
      ASSERT_EQ(frame.pixel(x, y), expected) << "at " << x << "," << y;
    }
  }
}

TEST(zrle, a_65_by_65_rectangle_is_four_tiles) {
  // The frame is larger than the 65 x 65 rectangle on every side, so a pixel drawn outside the
  // rectangle is noticed.
  auto frame = memory_frame::make(70, 70);
  std::string tiles;
  tiles += raw({1}) + cpixel(0x102030);  // 64 x 64, one colour
  tiles += raw({0});                      // 1 x 64, plain CPIXELs
  // Each pixel of the column has its own green value, which shows up a wrong order or a skipped
  // pixel.
  for (int i = 0; i < 64; ++i) tiles += cpixel(0x000100 * uint32_t(i));
  // A run's length is one more than the sum of its length bytes: 9 gives 10 and 53 gives 54,
  // together the 64 pixels of this tile.
  tiles += raw({128}) + cpixel(0xAA0000) + raw({9}) + cpixel(0x00BB00) + raw({53});  // 64 x 1, runs of 10 and 54
  // Values from 130 up mean palette runs with value - 128 colours, here 2. An index byte without
  // its top bit stands for a single pixel and has no length byte after it.
  tiles += raw({130}) + cpixel(0x111111) + cpixel(0x222222) + raw({1});                // 1 x 1, palette index 1
  tiles += "trailing";

  const vexa_abi::Rect rect{2, 3, 65, 65};
  // The return value is the number of bytes used, so the 8 bytes of "trailing" must not be counted
  // or cause an error.
  EXPECT_EQ(vskr::draw_zrle_tiles(span_of(tiles), rect, k_bgr32_pixels, *frame.get()), tiles.size() - 8);
  std::vector<std::pair<vexa_abi::Rect, uint32_t>> areas = {
      {{2, 3, 64, 64}, 0xFF102030},
      {{2, 67, 10, 1}, 0xFFAA0000},
      {{12, 67, 54, 1}, 0xFF00BB00},
      {{66, 67, 1, 1}, 0xFF222222},
  };
  // The second tile starts at x = 2 + 64 = 66 and is one pixel wide, so each of its rows becomes
  // an area of its own.
  for (int i = 0; i < 64; ++i) areas.push_back({{66, 3 + i, 1, 1}, 0xFF000000 | (0x000100 * uint32_t(i))});
  expect_only(*frame.get(), areas);
}

TEST(zrle, tile_forms) {
  const uint32_t a = 0x0000FF, b = 0x00FF00, c = 0xFF0000, d = 0x123456;
  struct Case {
    const char* name;
    vexa_abi::Rect rect;
    std::string tiles;
    std::vector<uint32_t> pixels;  // row by row
  };
  // Adds the opaque alpha that drawn pixels have, so the cases can name plain 24-bit colours.
  auto repeat = [](uint32_t colour, int n) { return std::vector<uint32_t>(size_t(n), 0xFF000000 | colour); };
  auto join = [](std::vector<uint32_t> x, const std::vector<uint32_t>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  // Packed indices start at the top bit, and each row starts on a new byte. 0xA0 is 101 and
  // padding, giving b a b, and 0x40 is 010, giving a b a. At two bits 0x18 is 0 1 2 0, so the
  // fifth pixel needs a second byte. At four bits 0x43 0x10 is 4 3 1. In the palette runs, 0x81 5
  // is index 1 for 6 pixels, between two single pixels of index 0.
  const Case cases[] = {
      {"129 is one colour too", {0, 0, 3, 2}, raw({129}) + cpixel(d), repeat(d, 6)},
      {"run of 256 as 255 0", {0, 0, 16, 16}, raw({128}) + cpixel(a) + raw({255, 0}), repeat(a, 256)},
      {"run of 255 as 254", {0, 0, 16, 16}, raw({128}) + cpixel(a) + raw({254}) + cpixel(b) + raw({0}),
       join(repeat(a, 255), repeat(b, 1))},
      {"two colours packed one byte per row of 3", {0, 0, 3, 2}, raw({2}) + cpixel(a) + cpixel(b) + raw({0xA0, 0x40}),
       {0xFF000000 | b, 0xFF000000 | a, 0xFF000000 | b, 0xFF000000 | a, 0xFF000000 | b, 0xFF000000 | a}},
      {"three colours at two bits", {0, 0, 5, 1}, raw({3}) + cpixel(a) + cpixel(b) + cpixel(c) + raw({0x18, 0x00}),
       join(join(join(repeat(a, 1), repeat(b, 1)), repeat(c, 1)), repeat(a, 2))},
      {"five colours at four bits", {0, 0, 3, 1},
       raw({5}) + cpixel(a) + cpixel(b) + cpixel(c) + cpixel(d) + cpixel(0) + raw({0x43, 0x10}),
       join(join(repeat(0, 1), repeat(d, 1)), repeat(b, 1))},
      {"seventeen colours at eight bits", {0, 0, 2, 1},
       [&] {
         std::string t = raw({17});
         // Entry i has the colour i, so a drawn pixel shows directly which index was read. More
         // than 16 colours take a whole byte for each index.
         for (int i = 0; i < 17; ++i) t += cpixel(uint32_t(i));
         return t + raw({16, 3});
       }(),
       {0xFF000010, 0xFF000003}},
      {"palette runs", {0, 0, 4, 2}, raw({130}) + cpixel(a) + cpixel(b) + raw({0, 0x81, 5, 0}),
       join(join(repeat(a, 1), repeat(b, 6)), repeat(a, 1))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto frame = memory_frame::make(k.rect.width, k.rect.height);
    // The whole input must be used, including the padding bits at the end of a packed row.
    EXPECT_EQ(vskr::draw_zrle_tiles(span_of(k.tiles), k.rect, k_bgr32_pixels, *frame.get()), k.tiles.size());
    std::vector<uint32_t> drawn;
    for (int y = 0; y < k.rect.height; ++y) {
      for (int x = 0; x < k.rect.width; ++x) drawn.push_back(frame.get()->pixel(x, y));
    }
    EXPECT_EQ(drawn, k.pixels);
  }
}

TEST(zrle, bad_tiles_are_refused) {
  const std::string a = cpixel(0x0000FF), b = cpixel(0x00FF00);
  struct Case {
    const char* name;
    vexa_abi::Rect rect;
    std::string tiles;
    const char* error;
  };
  // Each tile is well formed up to the one fault. 0x03 holds the indices 0 0 0 3 while a palette
  // of 3 ends at 2. The plain run of 4 + 1 pixels exceeds a tile of 4, and the palette runs of 3
  // and 2 pixels exceed it together. The 40 bytes of 255 pass 4096 pixels at the 17th byte (17 x
  // 255 = 4335), so the length must be checked while it is summed; a check after the last byte
  // would report missing data instead.
  const Case cases[] = {
      {"packed index past a palette of 3", {0, 0, 4, 1}, raw({3}) + a + b + a + raw({0x03}),
       "ZRLE palette index out of range"},
      {"palette run index past the palette", {0, 0, 4, 1}, raw({130}) + a + b + raw({0x82, 2}),
       "ZRLE palette index out of range"},
      {"single palette index past the palette", {0, 0, 4, 1}, raw({130}) + a + b + raw({2}),
       "ZRLE palette index out of range"},
      {"plain run past the tile", {0, 0, 4, 1}, raw({128}) + a + raw({4}), "ZRLE run longer than tile"},
      {"palette run past the tile", {0, 0, 4, 1}, raw({131}) + a + b + a + raw({0x80, 2, 0x81, 1}),
       "ZRLE run longer than tile"},
      {"endless run bytes", {0, 0, 64, 64}, raw({128}) + a + std::string(40, '\xFF'), "ZRLE run longer than tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = memory_frame::make(c.rect.width, c.rect.height);
    EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::draw_zrle_tiles(span_of(c.tiles), c.rect, k_bgr32_pixels, *frame.get()); }),
              c.error);
  }

  // The tile bytes are valid in themselves, so the error comes from the 24-bit pixel format alone.
  const vskr::frame_pixels bpp24(vskr::pixel_format::make(24, 24, false, true, 255, 255, 255, 16, 8, 0), nullptr);
  auto frame = memory_frame::make(4, 1);
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              vskr::draw_zrle_tiles(span_of(raw({1}) + a), {0, 0, 4, 1}, bpp24, *frame.get());
            }),
            "ZRLE pixels not 8, 16 or 32 bits");
}

// Tile data cut at every byte: each cut fails cleanly, never reads past.
TEST(zrle, tiles_cut_anywhere_need_more_data) {
  // A tile is at most 64 pixels high, so 193 rows split into 3 x 64 + 1. The four tiles take four
  // different forms: one colour, a plain run of 63 + 1, palette runs of 63 pixels and 1 pixel, and
  // plain pixels. The cuts below therefore fall inside every kind of field these forms have.
  const vexa_abi::Rect wide{0, 0, 1, 193};
  // Four tiles of a 1 x 193 rectangle: 64, 64, 64 and 1 pixels.
  const std::string four = raw({1}) + cpixel(1) + raw({128}) + cpixel(4) + raw({63}) + raw({130}) + cpixel(5) +
                           cpixel(6) + raw({0x81, 62, 0}) + raw({0}) + cpixel(7);
  auto frame = memory_frame::make(1, 193);
  // The uncut data must draw first; otherwise the failures below could come from bad tiles and not
  // from the missing bytes.
  ASSERT_EQ(vskr::draw_zrle_tiles(span_of(four), wide, k_bgr32_pixels, *frame.get()), four.size());
  // The cuts start at 0, so empty input is covered as well.
  for (size_t cut = 0; cut < four.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The bytes are copied out because a shorter span over the full data would still have the real
    // bytes behind it, and a read past the cut would find them.
    const std::string part = four.substr(0, cut);
    EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::draw_zrle_tiles(span_of(part), wide, k_bgr32_pixels, *frame.get()); }),
              "no more data");
  }
}

TEST(raw, pixels_of_each_depth_become_opaque_frame_pixels) {
  // Entry 0 stays 0 on purpose: the 8-bit case expects palette entries to be used as they stand,
  // without an added alpha.
  uint32_t colours[256] = {};
  colours[7] = 0xFF0A0B0C;
  struct Case {
    const char* name;
    vskr::pixel_format format;
    std::string payload;
    std::vector<uint32_t> pixels;
  };
  const vskr::pixel_format palette8 = vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0);
  // The fourth byte of a 32-bit pixel is dropped, so 0x77 leaves no trace in the result. The mixed
  // 16-bit pixel is 0x0821, which holds 1 in each channel: 1 of 31 becomes 8 of 255 for red and
  // blue, and 1 of 63 becomes 4 for green.
  const Case cases[] = {
      {"32 bpp", vskr::k_bgr32, raw({0x30, 0x20, 0x10, 0x00, 1, 2, 3, 0x77}), {0xFF102030, 0xFF030201}},
      {"16 bpp red and green", vskr::k_rgb565, raw({0x00, 0xF8, 0xE0, 0x07}), {0xFFFF0000, 0xFF00FF00}},
      {"16 bpp blue and a mix", vskr::k_rgb565, raw({0x1F, 0x00, 0x21, 0x08}), {0xFF0000FF, 0xFF080408}},
      {"8 bpp", palette8, raw({7, 0}), {0xFF0A0B0C, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vskr::frame_pixels pixels(c.format, colours);
    auto frame = memory_frame::make(2, 1);
    // Raw data has no length of its own, so its size follows from the rectangle and the bytes per
    // pixel: 8, 4 and 2 for these two pixels.
    EXPECT_EQ(vskr::raw_payload_size({0, 0, 2, 1}, pixels), c.payload.size());
    vskr::draw_raw(span_of(c.payload), {0, 0, 2, 1}, pixels, *frame.get());
    EXPECT_EQ((std::vector<uint32_t>{frame.get()->pixel(0, 0), frame.get()->pixel(1, 0)}), c.pixels);
  }
}

TEST(raw, payload_size_bands_and_short_payloads) {
  EXPECT_EQ(vskr::raw_payload_size({0, 0, 8, 2}, k_bgr32_pixels), 64u);

  // Wider than one band: drawn a row at a time, every pixel in place.
  const int width = 16385;
  std::string payload;
  for (int y = 0; y < 2; ++y) {
    // The colour is x + y, so the second row is the first one shifted by a pixel and a row drawn
    // from the wrong offset is noticed.
    for (int x = 0; x < width; ++x) payload += cpixel(uint32_t(x + y)) + raw({0});
  }
  auto frame = memory_frame::make(width, 2);
  vskr::draw_raw(span_of(payload), {0, 0, width, 2}, k_bgr32_pixels, *frame.get());
  // 16384 pixels of 4 bytes are 65536 bytes, so columns 16383 and 16384 lie on either side of that
  // point in the row.
  for (int x : {0, 16383, 16384}) {
    EXPECT_EQ(frame.get()->pixel(x, 0), 0xFF000000u | uint32_t(x));
    EXPECT_EQ(frame.get()->pixel(x, 1), 0xFF000000u | uint32_t(x + 1));
  }

  auto small = memory_frame::make(8, 2);
  // The rectangle needs 8 x 2 x 4 = 64 bytes and gets 63.
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              vskr::draw_raw(span_of(std::string(63, '\0')), {0, 0, 8, 2}, k_bgr32_pixels, *small.get());
            }),
            "no more data");
  // The first row was complete, yet nothing may be drawn: the size is checked before any pixel.
  EXPECT_FALSE(small.get()->dirty());

  // A depth that cannot be drawn is skipped.
  const vskr::frame_pixels bpp24(vskr::pixel_format::make(24, 24, false, true, 255, 255, 255, 16, 8, 0), nullptr);
  // The 48 bytes match 8 x 2 pixels of 3 bytes, so the depth is what stops the drawing. Unlike the
  // ZRLE path, this one does not throw.
  vskr::draw_raw(span_of(std::string(48, '\0')), {0, 0, 8, 2}, bpp24, *small.get());
  EXPECT_FALSE(small.get()->dirty());
}

TEST(cpixel, three_bytes_only_where_the_colour_fits_them) {
  struct Case {
    const char* name;
    vskr::pixel_format format;
    int bytes;
    std::string cpixel;
    uint32_t frame_pixel;  // 0: the viewer never asks for the format, so no colour is settled
  };
  // A 32-bit pixel drops a byte when its channels all lie in the lower or all in the upper three
  // bytes. Red at shift 20 covers bits 20 to 27 and reaches into the fourth byte while blue needs
  // the first, so that format keeps all four. Formats that are not 32 bits wide send the whole
  // pixel.
  const Case cases[] = {
      {"BGR32", vskr::k_bgr32, 3, raw({0x30, 0x20, 0x10}), 0xFF102030},
      {"upper three bytes", vskr::pixel_format::make(32, 24, false, true, 255, 255, 255, 24, 16, 8), 3,
       raw({0x30, 0x20, 0x10}), 0},
      {"spread over four bytes", vskr::pixel_format::make(32, 24, false, true, 255, 255, 255, 20, 8, 0), 4,
       raw({0x30, 0x20, 0x10, 0x05}), 0xFF102030},
      {"RGB565", vskr::k_rgb565, 2, raw({0x00, 0xF8}), 0xFFFF0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vskr::frame_pixels pixels(c.format, nullptr);
    EXPECT_EQ(pixels.cpixel_bytes(), c.bytes);
    if (c.frame_pixel != 0) {
      EXPECT_EQ(pixels.cpixel(span_of(c.cpixel).data()), c.frame_pixel);
    }
  }
}

TEST(copy_rect, copies_inside_and_refuses_sources_off_the_desktop) {
  auto frame = memory_frame::make(10, 10);
  frame.get()->fill({0, 0, 2, 2}, 0xFF123456);
  // The rectangle is the destination and the point is the top left corner of the source, both in
  // the same frame.
  vskr::draw_copy_rect({5, 6, 2, 2}, {0, 0}, *frame.get());
  expect_only(*frame.get(), {{{0, 0, 2, 2}, 0xFF123456}, {{5, 6, 2, 2}, 0xFF123456}});

  struct Case {
    const char* name;
    vexa_abi::Rect rect;
    vexa_abi::Point source;
  };
  // The first two sources reach 8 + 3 = 11 in a frame of 10. In the last one 2 + 0x7FFFFFFF does
  // not fit a signed 32-bit int, so a bounds check that adds in that type could let it through.
  const Case cases[] = {
      {"right edge", {0, 0, 3, 3}, {8, 0}},
      {"bottom edge", {0, 0, 3, 3}, {0, 8}},
      {"far away", {0, 0, 3, 3}, {65535, 65535}},
      {"sum past 32 bits", {0, 0, 0x7FFFFFFF, 1}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::draw_copy_rect(c.rect, c.source, *frame.get()); }),
              "CopyRect source outside the desktop");
  }
  // 7 + 3 is exactly 10, so this source touches both edges without crossing them and must not
  // throw.
  vskr::draw_copy_rect({0, 0, 3, 3}, {7, 7}, *frame.get());  // the last block that fits
}

TEST(payload_bound, covers_the_most_tile_data_and_refuses_more) {
  // 65 x 65 at 32 bpp: 4225 pixels x 5 bytes, four tiles, and 64 KiB.
  EXPECT_EQ(vskr::rect_payload_bound({0, 0, 65, 65}, 32), 4225u * 5 + 4 * 512 + 65536);
  // The bytes per pixel are those of the format plus one. Tiles are counted rounded up: 1920 / 64
  // is 30 and 1080 / 64 is 16.9, so 17 rows of tiles.
  EXPECT_EQ(vskr::rect_payload_bound({0, 0, 1920, 1080}, 16), 1920u * 1080 * 3 + 30 * 17 * 512 + 65536);
  // A size equal to the bound is still accepted; one byte more, below, is refused.
  vskr::check_rect_payload(vskr::rect_payload_bound({0, 0, 100, 10}, 8), {0, 0, 100, 10}, 8);
  EXPECT_EQ(vexa_testing::thrown_text([] {
              vskr::check_rect_payload(vskr::rect_payload_bound({0, 0, 100, 10}, 8) + 1, {0, 0, 100, 10}, 8);
            }),
            "rectangle data too large");
}

TEST(cursor_mask, clears_alpha_where_the_mask_bit_is_0) {
  std::vector<uint32_t> pixels(10 * 2, 0xFF445566);
  // Mask rows are padded to whole bytes, so a width of 10 takes two bytes per row, and the top bit
  // is the leftmost pixel. In the first row 0x80 sets x = 0 and 0x40 in the second byte sets x = 8
  // + 1 = 9. The second row has all ten bits set.
  const uint8_t mask[] = {0x80, 0x40, 0xFF, 0xC0};
  vskr::apply_cursor_mask(10, 2, pixels.data(), mask);
  for (int x = 0; x < 10; ++x) {
    SCOPED_TRACE(x);
    // Where the alpha is cleared, the colour channels keep their values.
    EXPECT_EQ(pixels[size_t(x)], x == 0 || x == 9 ? 0xFF445566u : 0x00445566u);
    EXPECT_EQ(pixels[size_t(10 + x)], 0xFF445566u);
  }
}

// --- the readers over the received bytes ---

// What follows a payload in the test streams: each reader must stop just
// before it.
const uint8_t k_next = 0x42;

// A U32 length (compact or plain) and the tiles deflated with a sync flush by
// the connection's compressor, then k_next.
std::string zrle_payload(vskr::stream_compress& compressor, const std::string& tiles, bool compact) {
  netbuf in = netbuf::from_string(tiles);
  netbuf deflated;
  // The compressor carries its state from one call to the next, so a payload can be inflated only
  // after those made before it.
  vskr::compress_netbuf(compressor, in, deflated);
  netbuf out;
  vskr::stream_out_nb writer(&out);
  // This changes how the length is written, and the reading stream must be given the same setting.
  writer.compact = compact;
  vskr::write_u32(writer, static_cast<uint32_t>(deflated.size()));
  vskr::write_netbuf(writer, deflated);
  vskr::write_u8(writer, k_next);
  // The writer reserves space in large steps. Without the commit the unused rest of the last step
  // would still be part of out.
  writer.commit();
  return out.to_string();
}

std::vector<uint32_t> pixels_of(memory_frame& frame, const vexa_abi::Rect& rect) {
  std::vector<uint32_t> pixels;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) pixels.push_back(frame.pixel(x, y));
  }
  return pixels;
}

// The two-byte CPIXEL of an RGB565 pixel.
std::string cpixel16(uint32_t p) { return raw({int(p & 255), int(p >> 8)}); }

// Rectangles of every tile form, deflated into one stream, read in turn by
// one decompressor into the frame; the 16-bit ones show the RGB565
// expansion.
TEST(zrle_reader, hand_built_rectangles_continue_one_stream) {
  const vskr::frame_pixels rgb565(vskr::k_rgb565, nullptr);
  std::string four = raw({1}) + cpixel(0x102030) + raw({0});
  for (int i = 0; i < 64; ++i) four += cpixel(0x000100 * uint32_t(i));
  four += raw({128}) + cpixel(0xAA0000) + raw({9}) + cpixel(0x00BB00) + raw({53});
  four += raw({130}) + cpixel(0x111111) + cpixel(0x222222) + raw({1});
  // The expected picture is painted in layers: the first tile's colour everywhere, then the right
  // column, the bottom row and the corner. The column loop also writes row 64, so the corner has
  // to come last.
  std::vector<uint32_t> four_pixels(65 * 65, 0xFF102030);
  for (int y = 0; y < 65; ++y) four_pixels[size_t(y) * 65 + 64] = 0xFF000000 | (0x000100 * uint32_t(y));
  for (int x = 0; x < 64; ++x) four_pixels[64 * 65 + size_t(x)] = x < 10 ? 0xFFAA0000 : 0xFF00BB00;
  four_pixels[64 * 65 + 64] = 0xFF222222;

  struct Case {
    const char* name;
    vexa_abi::Rect rect;
    const vskr::frame_pixels* pixels;
    std::string tiles;
    std::vector<uint32_t> drawn;
  };
  // 0x0841 holds red 1, green 2 and blue 1, and each of them expands to 8, giving the grey
  // 0xFF080808. The palette runs 1, 0x80 1, 1 read as one green pixel, two red ones and one green.
  const Case cases[] = {
      {"65 x 65 is four tiles", {3, 2, 65, 65}, &k_bgr32_pixels, four, four_pixels},
      {"16 bpp plain", {0, 0, 2, 1}, &rgb565, raw({0}) + cpixel16(0xF800) + cpixel16(0x07E0), {0xFFFF0000, 0xFF00FF00}},
      {"16 bpp one colour", {1, 1, 2, 2}, &rgb565, raw({1}) + cpixel16(0x001F), std::vector<uint32_t>(4, 0xFF0000FF)},
      {"16 bpp packed palette", {0, 0, 3, 1}, &rgb565, raw({2}) + cpixel16(0xF800) + cpixel16(0x001F) + raw({0x40}),
       {0xFFFF0000, 0xFF0000FF, 0xFFFF0000}},
      {"16 bpp plain runs", {0, 0, 5, 1}, &rgb565, raw({128}) + cpixel16(0x0841) + raw({2}) + cpixel16(0x07E0) + raw({1}),
       {0xFF080808, 0xFF080808, 0xFF080808, 0xFF00FF00, 0xFF00FF00}},
      {"16 bpp palette runs", {0, 0, 4, 1}, &rgb565,
       raw({130}) + cpixel16(0xF800) + cpixel16(0x07E0) + raw({1, 0x80, 1, 1}),
       {0xFF00FF00, 0xFFFF0000, 0xFFFF0000, 0xFF00FF00}},
  };
  auto compressor = vskr::create_compressor();
  // The same handle goes into every read_zrle call below, since each payload depends on the zlib
  // state the earlier ones left. A fresh decompressor for each case would fail from the second on.
  vexa::refc_obj<vskr::stream_decompress> decompressor;
  bool compact = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compact and plain lengths take turns within one zlib stream, which shows that the setting
    // has no effect on the compressed bytes.
    compact = !compact;
    const std::string payload = zrle_payload(*compressor, c.tiles, compact);
    auto frame = memory_frame::make(70, 70);
    vskr::stream_in_mem in(payload.data(), payload.size());
    in.compact = compact;
    vskr::read_zrle(in, c.rect, decompressor, *c.pixels, *frame.get());
    EXPECT_EQ(pixels_of(*frame.get(), c.rect), c.drawn);
    EXPECT_EQ(vskr::read_u8(in), k_next);
  }
}

// Until the last compressed byte has come the reader draws and inflates
// nothing: the same decompressor then reads the whole rectangle, which it
// could not had it taken part of the bytes before.
TEST(zrle_reader, waits_for_every_compressed_byte) {
  auto compressor = vskr::create_compressor();
  vexa::refc_obj<vskr::stream_decompress> decompressor;
  // 0x81 40 gives 41 pixels of the second colour, the single index 1 makes 42, and 0x80 21 adds 22
  // of the first, 64 in all. In rows of 8 the colour changes after 5 x 8 + 2 pixels, at (2, 5).
  const std::string tiles = raw({130}) + cpixel(0x0000FF) + cpixel(0x00FF00) + raw({0x81, 40, 1, 0x80, 21});
  const std::string payload = zrle_payload(*compressor, tiles, false);
  const vexa_abi::Rect rect{0, 0, 8, 8};
  auto frame = memory_frame::make(8, 8);
  // The payload ends with the marker byte, so a cut at size - 1 would hold the whole rectangle and
  // succeed. The last cut tried is one compressed byte short.
  for (size_t cut = 0; cut + 1 < payload.size(); ++cut) {
    SCOPED_TRACE(cut);
    vskr::stream_in_mem in(payload.data(), cut);
    EXPECT_THROW(vskr::read_zrle(in, rect, decompressor, k_bgr32_pixels, *frame.get()), vskr::incomplete);
    EXPECT_FALSE(frame.get()->dirty());
  }
  vskr::stream_in_mem in(payload.data(), payload.size());
  vskr::read_zrle(in, rect, decompressor, k_bgr32_pixels, *frame.get());
  // The green background comes first and the two blue areas replace its end, as later areas win.
  expect_only(*frame.get(), {{{0, 0, 8, 8}, 0xFF00FF00}, {{2, 5, 6, 1}, 0xFF0000FF}, {{0, 6, 8, 2}, 0xFF0000FF}});
}

// A rectangle whose inflated data ends inside a tile fails; its compressed
// bytes have all gone through the decompressor, so the next rectangle
// continues the stream and draws correctly.
TEST(zrle_reader, data_ending_inside_a_tile_fails_and_the_next_rectangle_draws) {
  auto compressor = vskr::create_compressor();
  vexa::refc_obj<vskr::stream_decompress> decompressor;
  std::string short_tile = raw({0});
  for (int i = 0; i < 10; ++i) short_tile += cpixel(0x123456);  // 10 of the 16 pixels
  std::string stream = zrle_payload(*compressor, short_tile, false);
  // Both payloads come from one compressor in this order, so the second can be inflated only if
  // the first went through the decompressor completely.
  stream += zrle_payload(*compressor, raw({1}) + cpixel(0x654321), false);
  auto frame = memory_frame::make(4, 4);
  vskr::stream_in_mem in(stream.data(), stream.size());
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              vskr::read_zrle(in, {0, 0, 4, 4}, decompressor, k_bgr32_pixels, *frame.get());
            }),
            "no more data");
  // The caller drops the failed delivery; the stream goes on after it.
  EXPECT_EQ(vskr::read_u8(in), k_next);
  vskr::read_zrle(in, {0, 0, 4, 4}, decompressor, k_bgr32_pixels, *frame.get());
  // The second rectangle covers the whole frame, so it does not matter what the failed one had
  // drawn.
  expect_only(*frame.get(), {{{0, 0, 4, 4}, 0xFF654321}});
}

TEST(zrle_reader, sizes_over_the_bound_are_refused) {
  const vexa_abi::Rect rect{0, 0, 1, 1};
  const uint64_t bound = vskr::rect_payload_bound(rect, 32);
  // Refused on the length alone, before any of the bytes has come.
  netbuf out;
  vskr::stream_out_nb writer(&out);
  // For one pixel the bound is 5 + 512 + 65536 = 66053, so the length sent is 66054.
  vskr::write_u32(writer, static_cast<uint32_t>(bound + 1));
  writer.commit();
  const std::string length_only = out.to_string();
  vexa::refc_obj<vskr::stream_decompress> decompressor;
  auto frame = memory_frame::make(1, 1);
  // The stream holds just the length. If the reader waited for the data before checking it,
  // vskr::incomplete would be thrown instead.
  vskr::stream_in_mem in(length_only.data(), length_only.size());
  EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::read_zrle(in, rect, decompressor, k_bgr32_pixels, *frame.get()); }),
            "rectangle data too large");

  // A few compressed bytes that inflate past the bound stop there.
  auto compressor = vskr::create_compressor();
  // The tile itself is complete and valid. With its 4 bytes and the zeros the data inflates to
  // bound + 4 bytes.
  const std::string bomb = zrle_payload(*compressor, raw({1}) + cpixel(7) + std::string(bound, '\0'), false);
  // The compressed length has to be far below the bound, so that the length check passes and the
  // limit on the inflated size is what stops the reader.
  ASSERT_LT(bomb.size(), 1024u);
  vskr::stream_in_mem bomb_in(bomb.data(), bomb.size());
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              vskr::read_zrle(bomb_in, rect, decompressor, k_bgr32_pixels, *frame.get());
            }),
            "zlib_stream: inflated data over limit");
  // The valid first tile was not drawn either: the data is inflated in full before any drawing
  // starts.
  EXPECT_FALSE(frame.get()->dirty());
}

TEST(raw_reader, waits_for_the_payload_then_draws_and_reads_on) {
  uint32_t colours[256] = {};
  colours[7] = 0xFF0A0B0C;
  struct Case {
    const char* name;
    vskr::pixel_format format;
    std::string payload;
    std::vector<uint32_t> pixels;  // of a 2 x 1 rectangle
  };
  // The 24-bit payload is 2 x 3 bytes. It must be read past even though it is not drawn, or the
  // marker byte would not come next.
  const Case cases[] = {
      {"32 bpp", vskr::k_bgr32, raw({0x30, 0x20, 0x10, 0x00, 1, 2, 3, 0x77}), {0xFF102030, 0xFF030201}},
      {"16 bpp", vskr::k_rgb565, raw({0x00, 0xF8, 0xE0, 0x07}), {0xFFFF0000, 0xFF00FF00}},
      {"8 bpp", vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0), raw({7, 0}), {0xFF0A0B0C, 0}},
      {"24 bpp is skipped", vskr::pixel_format::make(24, 24, false, true, 255, 255, 255, 16, 8, 0),
       raw({1, 2, 3, 4, 5, 6}), {k_white, k_white}},
  };
  const vexa_abi::Rect rect{1, 0, 2, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vskr::frame_pixels pixels(c.format, colours);
    const std::string stream = c.payload + raw({k_next});
    auto frame = memory_frame::make(3, 1);
    // A new stream over the same prefix stands for each attempt, and the rectangle has to be left
    // untouched until the last byte is there.
    for (size_t cut = 0; cut < c.payload.size(); ++cut) {
      vskr::stream_in_mem in(stream.data(), cut);
      EXPECT_THROW(vskr::read_raw(in, rect, pixels, *frame.get()), vskr::incomplete);
    }
    EXPECT_FALSE(frame.get()->dirty());
    vskr::stream_in_mem in(stream.data(), stream.size());
    vskr::read_raw(in, rect, pixels, *frame.get());
    EXPECT_EQ(pixels_of(*frame.get(), rect), c.pixels);
    // The rectangle starts at x = 1, so the pixel to its left must stay white.
    EXPECT_EQ(frame.get()->pixel(0, 0), k_white);
    EXPECT_EQ(vskr::read_u8(in), k_next);
  }
}

TEST(copy_rect_reader, reads_the_source_plain_or_compact) {
  struct Case {
    bool compact;
    std::string payload;
  };
  // Both payloads name the source point (1, 2): as two big-endian 16-bit numbers, or as one byte
  // each in compact form.
  const Case cases[] = {{false, raw({0, 1, 0, 2})}, {true, raw({1, 2})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    auto frame = memory_frame::make(6, 6);
    frame.get()->fill({1, 2, 2, 2}, 0xFF123456);
    const std::string stream = c.payload + raw({k_next});
    // One byte is missing, so x has arrived while y is incomplete, and the copy must not start
    // with half a point.
    vskr::stream_in_mem cut(stream.data(), c.payload.size() - 1);
    cut.compact = c.compact;
    EXPECT_THROW(vskr::read_copy_rect(cut, {4, 4, 2, 2}, *frame.get()), vskr::incomplete);
    vskr::stream_in_mem in(stream.data(), stream.size());
    in.compact = c.compact;
    vskr::read_copy_rect(in, {4, 4, 2, 2}, *frame.get());
    expect_only(*frame.get(), {{{1, 2, 2, 2}, 0xFF123456}, {{4, 4, 2, 2}, 0xFF123456}});
    EXPECT_EQ(vskr::read_u8(in), k_next);
  }
}

}  // namespace
