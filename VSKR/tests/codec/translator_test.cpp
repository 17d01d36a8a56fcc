/*
 * Checks the conversion of pixels between formats: the byte copy for equal formats, the special
 * path from BGR32 to RGB565, the true-colour tables and the palette conversions. Each test sets up
 * a translator with init, which picks the method or throws, and then runs translate_rect over
 * small buffers whose results are worked out by hand. For palette output it also checks entries(),
 * the colours the viewer has to be told about, which is null when there are none to send. Row
 * strides are given in bytes while rectangles are in pixels.
 */
#include "vskr/codec/translator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vskr::pixel_format;

// A palette whose entry i is (i * 257, 65535 - i * 257, (i * 7 % 256) * 257).
class ramp_map : public vskr::ColorMap {
public:
  // Channels are 16 bits wide, and 257 x 255 = 65535 makes the ramps use the full range without
  // wrapping. Entry 1 is (257, 65278, 1799). Red rises while green falls, so swapped channels are
  // noticed.
  void lookup(uint32_t index, uint16_t& red, uint16_t& green, uint16_t& blue) const override {
    red = static_cast<uint16_t>(index * 257);
    green = static_cast<uint16_t>(65535 - index * 257);
    blue = static_cast<uint16_t>((index * 7 % 256) * 257);
  }
};

// Red is in the lowest byte here and blue in the third, the reverse of BGR32, so translating
// between the two has to move channels.
const pixel_format k_rgb32 = pixel_format::make(32, 24, false, true, 255, 255, 255, 0, 8, 16);
const pixel_format k_palette8 = pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0);

// Translates one row of pixels given as 32-bit values into the output's
// bytes.
template <typename InT, typename OutT>
std::vector<OutT> translate_row(const vskr::translator& t, const std::vector<InT>& in) {
  std::vector<OutT> out(in.size());
  const int width = static_cast<int>(in.size());
  // The element types must have the pixel sizes of the formats given to init, because the strides
  // and the output's size are computed from them.
  t.translate_rect(reinterpret_cast<const uint8_t*>(in.data()), width * int(sizeof(InT)), {0, 0, width, 1},
                   reinterpret_cast<uint8_t*>(out.data()), width * int(sizeof(OutT)));
  return out;
}

TEST(translator, equal_formats_copy_the_bytes) {
  const std::vector<uint32_t> in = {0x12345678, 0xFFFFFFFF, 0, 0x80808080};
  for (const pixel_format& format : {vskr::k_bgr32, vskr::k_rgb565, k_palette8}) {
    SCOPED_TRACE(format.bpp);
    vskr::translator t;
    t.init(format, nullptr, format, nullptr);
    // The fill value differs from every input word, so bytes that were not written are noticed.
    std::vector<uint32_t> out(in.size(), 0xAAAAAAAA);
    // The same 16 bytes are seen as 4, 8 or 16 pixels, depending on the format.
    const int width = int(sizeof(uint32_t) * in.size()) / format.bytes_per_pixel();
    t.translate_rect(reinterpret_cast<const uint8_t*>(in.data()), 16, {0, 0, width, 1},
                     reinterpret_cast<uint8_t*>(out.data()), 16);
    // The unused top byte of the 32-bit pixels must survive too, which a conversion channel by
    // channel would not promise.
    EXPECT_EQ(out, in);
  }
}

TEST(translator, bgr32_to_rgb565_takes_the_fast_path) {
  // The catcher has to exist before init runs, since the choice of the path is logged there.
  vexa_testing::log_catcher log({"translate: "});
  vskr::translator t;
  t.init(vskr::k_bgr32, nullptr, vskr::k_rgb565, nullptr);
  // Red 0xFF becomes 31, green 0x80 becomes 32 and blue 0x40 becomes 8: 0xF800 + 0x0400 + 8 =
  // 0xFC08.
  EXPECT_EQ((translate_row<uint32_t, uint16_t>(t, {0xFF8040})), std::vector<uint16_t>{0xFC08});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("optimizing bgr32=>bgr565"), std::string::npos) << log.lines[0];
}

// Rows of every width up to 40 at every output alignment run the vector
// loop, its aligning head and its tail; all must give the scalar rule.
TEST(translator, vectorised_bgr32_to_rgb565_equals_the_scalar_rule) {
  vskr::translator t;
  t.init(vskr::k_bgr32, nullptr, vskr::k_rgb565, nullptr);
  // The fixed seed gives the same pixels on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int width = 1; width <= 40; ++width) {
    for (int offset = 0; offset < 8; ++offset) {
      const int height = 3;
      std::vector<uint32_t> in(size_t(width) * height);
      for (uint32_t& p : in) p = random();
      // Each output row has 8 spare pixels and the buffer 8 more at its end, which leaves room for
      // the largest offset of 7.
      std::vector<uint16_t> out(size_t(width + 8) * height + 8);
      uint16_t* dst = out.data() + offset;
      t.translate_rect(reinterpret_cast<const uint8_t*>(in.data()), width * 4, {0, 0, width, height},
                       reinterpret_cast<uint8_t*>(dst), (width + 8) * 2);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const uint32_t p = in[size_t(y) * width + x];
          // The low bits of each channel are cut off, not rounded, and the random top byte must
          // have no effect.
          const auto expected = uint16_t(((p >> 8) & 0xF800) | ((p >> 5) & 0x7E0) | ((p >> 3) & 0x1F));
          ASSERT_EQ(dst[size_t(y) * (width + 8) + x], expected) << "width " << width << " offset " << offset;
        }
      }
    }
  }
}

TEST(translator, true_colour_tables_scale_with_rounding_and_swap_big_endian_output) {
  const pixel_format rgb565_be = pixel_format::make(16, 16, true, true, 31, 63, 31, 11, 5, 0);
  const pixel_format bgr32_be = pixel_format::make(32, 24, true, true, 255, 255, 255, 16, 8, 0);
  const pixel_format depth6 = pixel_format::make(8, 6, false, true, 3, 3, 3, 4, 2, 0);
  struct Case {
    const char* name;
    pixel_format in;
    pixel_format out;
    uint32_t pixel;
    std::string out_bytes;
  };
  // Scaling to depth 6 turns 0xFF8000 into red 3, green (128 x 3 + 127) / 255 = 2 and blue 0,
  // packed as 3 << 4 | 2 << 2 = 0x38. The other way, 0x39 holds 3, 2 and 1 of 3, which become 255,
  // 170 and 85. Big-endian output stores the same value with its highest byte first.
  const Case cases[] = {
      {"32 to 32, channels swapped", vskr::k_bgr32, k_rgb32, 0x112233, vexa_testing::raw({0x11, 0x22, 0x33, 0})},
      {"32 to 16 big-endian", vskr::k_bgr32, rgb565_be, 0xFF8040, vexa_testing::raw({0xFC, 0x08})},
      {"32 to 32 big-endian", vskr::k_bgr32, bgr32_be, 0x112233, vexa_testing::raw({0, 0x11, 0x22, 0x33})},
      {"16 to 32", vskr::k_rgb565, vskr::k_bgr32, 0xF800, vexa_testing::raw({0, 0, 0xFF, 0})},
      // 16 of 63 green levels: (16 x 255 + 31) / 63 = 65.
      {"16 to 32, rounding", vskr::k_rgb565, vskr::k_bgr32, 16 << 5, vexa_testing::raw({0, 65, 0, 0})},
      {"32 to depth 6", vskr::k_bgr32, depth6, 0xFF8000, vexa_testing::raw({0x38})},
      {"depth 6 to 32", depth6, vskr::k_bgr32, 0x39, vexa_testing::raw({0x55, 0xAA, 0xFF, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::translator t;
    t.init(c.in, nullptr, c.out, nullptr);
    uint8_t in[4];
    // All four bytes are copied even for narrower formats. On a little-endian machine the low
    // bytes come first, so an 8-bit or 16-bit pixel is read correctly from the start.
    std::memcpy(in, &c.pixel, 4);
    // The fill shows that the unused byte of a 32-bit output pixel is written as 0 and not left
    // alone.
    std::string out(c.out_bytes.size(), '\x5A');
    t.translate_rect(in, 4, {0, 0, 1, 1}, reinterpret_cast<uint8_t*>(out.data()), 4);
    EXPECT_EQ(vexa_testing::hex(out), vexa_testing::hex(c.out_bytes));
  }
}

TEST(translator, translate_rect_starts_at_the_rectangle_of_the_input) {
  vskr::translator t;
  t.init(vskr::k_bgr32, nullptr, k_rgb32, nullptr);
  std::vector<uint32_t> in(4 * 3);
  for (uint32_t i = 0; i < in.size(); ++i) in[i] = i;
  std::vector<uint32_t> out(2 * 2);
  // The rectangle's position applies to the input alone: reading starts at pixel 1 x 4 + 1 = 5 and
  // the next row at 9, while the output starts at its first byte. Each value sits in the blue
  // channel, which moves from bit 0 to bit 16.
  t.translate_rect(reinterpret_cast<const uint8_t*>(in.data()), 16, {1, 1, 2, 2},
                   reinterpret_cast<uint8_t*>(out.data()), 8);
  EXPECT_EQ(out, (std::vector<uint32_t>{5 << 16, 6 << 16, 9 << 16, 10 << 16}));

  // This call takes no rectangle, so it starts at the first input pixel and yields pixels 0 to 3.
  t.translate_buffer(reinterpret_cast<const uint8_t*>(in.data()), 8, reinterpret_cast<uint8_t*>(out.data()), 8, 4);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1 << 16, 2 << 16, 3 << 16}));
}

TEST(translator, true_colour_to_palette_uses_a_six_level_cube) {
  for (const pixel_format& in : {vskr::k_bgr32, vskr::k_rgb565}) {
    SCOPED_TRACE(in.bpp);
    vskr::translator t;
    t.init(in, nullptr, k_palette8, nullptr);
    ASSERT_NE(t.entries(), nullptr);
    const auto& entries = t.entries()->entries;
    // Six levels for each of three channels make 6 x 6 x 6 = 216 cells, numbered red x 36 + green
    // x 6 + blue. White is 5 x 36 + 5 x 6 + 5 = 215.
    ASSERT_EQ(entries.size(), 216u);
    EXPECT_EQ(t.entries()->first, 0u);
    EXPECT_EQ(entries[0], (vskr::colour_map_entries::rgb{0, 0, 0}));
    EXPECT_EQ(entries[215], (vskr::colour_map_entries::rgb{65535, 65535, 65535}));
    // Cell (5, 0, 0) is index 180: full red.
    EXPECT_EQ(entries[180], (vskr::colour_map_entries::rgb{65535, 0, 0}));
    // Neighbouring levels are 65535 / 5 = 13107 apart, and blue is the channel that changes
    // fastest.
    EXPECT_EQ(entries[1], (vskr::colour_map_entries::rgb{0, 0, 13107}));

    const uint32_t white = in.bpp == 32 ? 0xFFFFFF : 0xFFFF;
    const uint32_t red = in.bpp == 32 ? 0xFF0000 : 0xF800;
    const uint32_t pixels[] = {0, white, red};
    std::vector<uint8_t> out(3);
    if (in.bpp == 32) {
      t.translate_rect(reinterpret_cast<const uint8_t*>(pixels), 12, {0, 0, 3, 1}, out.data(), 3);
    } else {
      // The 16-bit format needs its pixels packed in two bytes each, so the 32-bit array cannot be
      // passed as it is.
      const uint16_t narrow[] = {0, uint16_t(white), uint16_t(red)};
      t.translate_rect(reinterpret_cast<const uint8_t*>(narrow), 6, {0, 0, 3, 1}, out.data(), 3);
    }
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 215, 180}));
  }
}

TEST(translator, palette_input_maps_through_its_colour_map) {
  const ramp_map map;
  const std::vector<uint8_t> in = {0, 1, 255};

  vskr::translator to_tc;
  to_tc.init(k_palette8, &map, vskr::k_bgr32, nullptr);
  EXPECT_EQ(to_tc.entries(), nullptr);
  // Each 16-bit channel shrinks to 8 bits: entry 1 gives 1, 254 and 7, hence 0x01FE07. The alpha
  // byte stays 0.
  EXPECT_EQ((translate_row<uint8_t, uint32_t>(to_tc, in)), (std::vector<uint32_t>{0x00FF00, 0x01FE07, 0xFF00F9}));

  // Without a cube the viewer's palette passes through unchanged.
  vskr::translator to_palette;
  to_palette.init(k_palette8, &map, k_palette8, nullptr);
  EXPECT_EQ((translate_row<uint8_t, uint8_t>(to_palette, in)), in);
  ASSERT_NE(to_palette.entries(), nullptr);
  ASSERT_EQ(to_palette.entries()->entries.size(), 256u);
  EXPECT_EQ(to_palette.entries()->entries[1], (vskr::colour_map_entries::rgb{257, 65278, 1799}));

  // The arguments are the first index and the count. The entries then hold just that range, so
  // entries[0] is now the colour of index 10.
  to_palette.set_colour_map(10, 3, &map);
  ASSERT_NE(to_palette.entries(), nullptr);
  EXPECT_EQ(to_palette.entries()->first, 10u);
  EXPECT_EQ(to_palette.entries()->entries.size(), 3u);
  EXPECT_EQ(to_palette.entries()->entries[0], (vskr::colour_map_entries::rgb{2570, 62965, 17990}));

  // A cube of two levels per channel rounds each channel to its nearer end.
  const vskr::ColorCube cube(2, 2, 2, {10, 11, 12, 13, 14, 15, 16, 17});
  vskr::translator to_cube;
  to_cube.init(k_palette8, &map, k_palette8, &cube);
  // The cube's pixel values already exist at the viewer's side of the translation, so there are no
  // colours to send.
  EXPECT_EQ(to_cube.entries(), nullptr);
  EXPECT_EQ((translate_row<uint8_t, uint8_t>(to_cube, in)), (std::vector<uint8_t>{12, 12, 15}));
}

TEST(translator, refuses_pairs_it_cannot_translate) {
  // The format is taken by value, so the shared constants stay as they are and each result differs
  // from its base in one field.
  auto with = [](pixel_format f, auto change) {
    change(f);
    return f;
  };
  const pixel_format bpp24 = with(vskr::k_bgr32, [](pixel_format& f) { f.bpp = 24; });
  const pixel_format palette16 = with(k_palette8, [](pixel_format& f) { f.bpp = 16; });
  const pixel_format be16 = with(vskr::k_rgb565, [](pixel_format& f) { f.big_endian = true; });
  const pixel_format be32 = with(vskr::k_bgr32, [](pixel_format& f) { f.big_endian = true; });
  // Byte order has no meaning for a one-byte pixel, so this format is accepted despite the flag.
  const pixel_format be8 = pixel_format::make(8, 8, true, true, 7, 7, 3, 5, 2, 0);
  const pixel_format max0 = with(vskr::k_bgr32, [](pixel_format& f) { f.green = vskr::channel::make(0, 8); });
  // In C++ shifting a 32-bit value by 32 is undefined, so such a format must be turned down before
  // any table is built.
  const pixel_format shift32 = with(vskr::k_bgr32, [](pixel_format& f) { f.blue = vskr::channel::make(255, 32); });
  // A maximum of 63 needs six bits, and from bit 11 they reach bit 16, one past a 16-bit pixel.
  const pixel_format too_wide = with(vskr::k_rgb565, [](pixel_format& f) { f.red = vskr::channel::make(63, 11); });
  // In a palette format the maxima and shifts are not used, so values that would be refused for
  // true colour must not matter here.
  const pixel_format palette_odd = pixel_format::make(8, 6, false, false, 0, 65535, 7, 40, 0, 255);
  struct Case {
    const char* name;
    pixel_format in;
    pixel_format out;
    std::string error;
  };
  const Case cases[] = {
      {"in bpp 24", bpp24, vskr::k_bgr32, "bpp in not 8, 16 or 32"},
      {"out bpp 24", vskr::k_bgr32, bpp24, "bpp out not 8, 16 or 32"},
      {"palette out of 16 bpp", vskr::k_bgr32, palette16, "outPF has color map but not 8bpp"},
      {"palette in of 16 bpp", palette16, vskr::k_bgr32, "inPF has colorMap but not 8bpp"},
      {"palette in of 16 bpp to palette", palette16, k_palette8, "inPF has colorMap but not 8bpp"},
      {"16-bit big-endian in", be16, vskr::k_bgr32, "inPF is not native endian"},
      {"32-bit big-endian in", be32, vskr::k_rgb565, "inPF is not native endian"},
      {"16-bit big-endian in to palette", be16, k_palette8, "inPF is not native endian"},
      {"8-bit big-endian in", be8, vskr::k_bgr32, "no exception"},
      {"in maximum 0", max0, vskr::k_rgb565, "inPF colour maximum is 0"},
      {"out maximum 0", vskr::k_rgb565, max0, "outPF colour maximum is 0"},
      {"in shift 32", shift32, vskr::k_rgb565, "inPF colour shift is 32 or more"},
      {"out channel past 16 bits", vskr::k_bgr32, too_wide, "outPF colour does not fit bits per pixel"},
      {"in channel past 16 bits", too_wide, vskr::k_bgr32, "inPF colour does not fit bits per pixel"},
      {"palette with odd maxima and shifts to true colour", palette_odd, vskr::k_bgr32, "no exception"},
      {"true colour to palette with odd maxima and shifts", vskr::k_bgr32, palette_odd, "no exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::translator t;
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { t.init(c.in, nullptr, c.out, nullptr); }), c.error);
    if (c.error != "no exception") {
      // A failed set-up translates nothing.
      uint32_t in = 0x12345678, out = 0xAAAAAAAA;
      // The call after a failed init must return without writing, so the output keeps its fill
      // value.
      t.translate_rect(reinterpret_cast<const uint8_t*>(&in), 4, {0, 0, 1, 1}, reinterpret_cast<uint8_t*>(&out), 4);
      EXPECT_EQ(out, 0xAAAAAAAAu);
    }
  }
}

}  // namespace
