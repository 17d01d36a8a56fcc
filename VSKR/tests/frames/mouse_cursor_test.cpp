/*
 * Checks the cursor shape from the moment it is loaded until it is blended into a picture. Pixel
 * bytes and a one-bit mask go through a frame_pixels format into 32-bit pixels with the alpha in
 * the top byte, and pixel_at reads them back. The tests then cover comparing two shapes, swapping
 * the current one with an incoming one, refusing sizes over the limit, and drawing or writing with
 * clipping. A cursor that has loaded nothing has width -1, and several tests use that to tell
 * whether a shape was taken.
 */
#include "vskr/frames/mouse_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/support.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/protocol/rect_payloads.h"

namespace {

using vexa_testing::raw;
using vexa_testing::thrown_text_or_none;

// The pixels are stored as bytes, so memcpy reads four of them as one value without an aliasing or
// alignment problem. Neither x nor y is checked; both must lie inside the shape.
uint32_t pixel_at(const vskr::mouse_cursor& cursor, int x, int y) {
  uint32_t p;
  std::memcpy(&p, cursor.pixels.data() + (size_t(y) * cursor.width + x) * 4, 4);
  return p;
}

// A 3 x 2 shape in BGR32: each pixel's blue byte is its index.
vskr::cursor_shape bgr32_shape(std::string mask) {
  // Pixel 4, for example, is the bytes 04 20 30 00 and decodes to 0x302004 below its alpha. The
  // mask has one bit per pixel, highest bit first, and each row starts a new byte, so two rows of
  // three pixels take two bytes.
  std::string pixels;
  for (int i = 0; i < 6; ++i) pixels += raw({i, 0x20, 0x30, 0x00});
  return {pixels, std::move(mask)};
}

TEST(MouseCursor, LoadDecodesThePixelsAndHidesThoseOutsideTheMask) {
  const vskr::frame_pixels format(vskr::k_bgr32, nullptr);
  vskr::mouse_cursor cursor;
  EXPECT_EQ(cursor.width, -1);
  // 0xA0 begins with bits 101 and 0x40 with 010, so pixels 0 and 2 of the first row and the middle
  // one of the second are visible.
  cursor.load({1, 2}, 3, 2, bgr32_shape(raw({0xA0, 0x40})), format);
  EXPECT_EQ(cursor.hot_spot.x, 1);
  EXPECT_EQ(cursor.hot_spot.y, 2);
  // The size packs the width into the low 32 bits and the height into the high 32.
  EXPECT_EQ(cursor.size(), 3u | (uint64_t{2} << 32));
  // Hidden pixels keep their colour and only get alpha 0; visible ones get 0xFF.
  const uint32_t expected[] = {0xFF302000, 0x00302001, 0xFF302002, 0x00302003, 0xFF302004, 0x00302005};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pixel_at(cursor, i % 3, i / 3), expected[i]);
  }
}

TEST(MouseCursor, ColourMappedPixelsGoThroughTheColourTable) {
  // Only the two entries in use are set. A pixel taken from any other index would come out as 0
  // and fail the comparison.
  uint32_t table[256] = {};
  table[7] = 0xFF112233;
  table[9] = 0xFF445566;
  const vskr::frame_pixels format(vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0), table);
  vskr::mouse_cursor cursor;
  // Each pixel is one byte here, an index into the table, and mask 0xC0 shows both.
  cursor.load({0, 0}, 2, 1, {raw({7, 9}), raw({0xC0})}, format);
  EXPECT_EQ(pixel_at(cursor, 0, 0), 0xFF112233u);
  EXPECT_EQ(pixel_at(cursor, 1, 0), 0xFF445566u);
}

TEST(MouseCursor, ShapesAreSameOnlyWithEverythingEqual) {
  const vskr::frame_pixels format(vskr::k_bgr32, nullptr);
  struct Case {
    const char* name;
    vexa_abi::Point hot_spot;
    vskr::cursor_shape shape;
    bool same;
  };
  vskr::cursor_shape other_pixel = bgr32_shape(raw({0xA0, 0x40}));
  // Byte 1 is the green of the first pixel, which the mask shows, so one step in one channel has
  // to be noticed.
  other_pixel.pixels[1] = 0x21;
  const Case cases[] = {
      {"identical", {1, 2}, bgr32_shape(raw({0xA0, 0x40})), true},
      {"other hot spot", {2, 2}, bgr32_shape(raw({0xA0, 0x40})), false},
      {"one pixel differs", {1, 2}, other_pixel, false},
      {"one mask bit differs", {1, 2}, bgr32_shape(raw({0xA0, 0xC0})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::mouse_cursor current, incoming;
    current.load({1, 2}, 3, 2, bgr32_shape(raw({0xA0, 0x40})), format);
    incoming.load(c.hot_spot, 3, 2, c.shape, format);
    // Both shapes went through load, so what is compared is the decoded pixels with their alpha,
    // which is how a changed mask bit shows up.
    EXPECT_EQ(incoming.same_shape(current), c.same);
  }
  vskr::mouse_cursor wide, narrow;
  wide.load({0, 0}, 3, 2, bgr32_shape(raw({0xA0, 0x40})), format);
  narrow.load({0, 0}, 2, 3, bgr32_shape(raw({0xA0, 0x40, 0x00})), format);
  EXPECT_FALSE(wide.same_shape(narrow)) << "same bytes, other size";
  // Two cursors that have loaded nothing count as the same.
  EXPECT_TRUE(vskr::mouse_cursor().same_shape(vskr::mouse_cursor())) << "no shape yet on either side";
}

TEST(MouseCursor, SwapExchangesShapesAndKeepsTheBuffersForReuse) {
  const vskr::frame_pixels format(vskr::k_bgr32, nullptr);
  vskr::mouse_cursor current, incoming;
  incoming.load({1, 1}, 3, 2, bgr32_shape(raw({0xE0, 0xE0})), format);
  // The address is remembered to show that the swap hands over the buffer itself and does not copy
  // the pixels.
  const uint8_t* buffer = incoming.pixels.data();
  current.swap(incoming);
  EXPECT_EQ(current.width, 3);
  EXPECT_EQ(current.pixels.data(), buffer);
  // The incoming side receives the unloaded state that current had before.
  EXPECT_EQ(incoming.width, -1);
  EXPECT_EQ(pixel_at(current, 2, 1), 0xFF302005u);
}

TEST(MouseCursor, ShapesAbove1024ASideAreRefused) {
  struct Case {
    uint32_t width;
    uint32_t height;
    std::string error;
  };
  // The limit of 1024 is inclusive and holds for each side alone: 1025 x 1 is refused although it
  // has far fewer pixels than 1024 x 1024.
  const Case cases[] = {
      {1024, 1024, "no exception"},
      {1025, 1, "cursor shape too large"},
      {1, 1025, "cursor shape too large"},
      {65535, 65535, "cursor shape too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(thrown_text_or_none([&] { vskr::mouse_cursor::check_size(c.width, c.height); }), c.error);
  }
  vskr::mouse_cursor cursor;
  const vskr::frame_pixels format(vskr::k_bgr32, nullptr);
  // load makes the same check itself. The 4100 bytes are 1025 pixels of four bytes, and the width
  // stays at -1 after the exception.
  EXPECT_EQ(thrown_text_or_none([&] { cursor.load({0, 0}, 1025, 1, {std::string(4100, 'x'), raw({1})}, format); }),
            "cursor shape too large");
  EXPECT_EQ(cursor.width, -1) << "nothing taken";
}

TEST(MouseCursor, BlendWeighsEachChannelByTheShapesAlpha) {
  const vskr::frame_pixels format(vskr::k_bgr32, nullptr);
  vskr::mouse_cursor cursor;
  cursor.load({0, 0}, 2, 1, {raw({0x00, 0x80, 0xFF, 0x00, 0x10, 0x20, 0x30, 0x00}), raw({0x80})}, format);
  // Loading gives alpha 0 or 0xFF only, so a value in between has to be written into the buffer by
  // hand. Its channels are blue 0x00, green 0x80 and red 0xFF.
  reinterpret_cast<uint32_t*>(cursor.pixels.data())[0] = 0x80FF8000;  // half-transparent
  std::string block = raw({0x40, 0x40, 0x40, 0x11, 0xC8, 0x64, 0x00, 0x22});
  // The block is changed in place and has the shape's own size, 2 x 1, with no gap between rows.
  // The first blue is (0 * 128 + 64 * 127) >> 8 = 31, or 0x1F.
  cursor.blend_over(reinterpret_cast<uint8_t*>(block.data()));
  // First: (c x 128 + 0x40 x 127) >> 8; second, alpha 0: 0xC8 x 255 >> 8 and
  // so on. The block's alpha bytes stay.
  EXPECT_EQ(block, raw({0x1F, 0x5F, 0x9F, 0x11, 0xC7, 0x63, 0x00, 0x22}));
}

TEST(MouseCursor, WriteCopiesRowsAtTheirPositionAndClipsToTheShape) {
  const vskr::frame_pixels format(vskr::k_bgr32, nullptr);
  vskr::mouse_cursor cursor;
  cursor.load({0, 0}, 3, 2, bgr32_shape(raw({0xE0, 0xE0})), format);
  const uint32_t rows[] = {0xA1, 0xA2, 0xB1, 0xB2};
  // Two rows of two pixels, 8 bytes apart, are placed at (2, 1) in a 3 x 2 shape, so only the
  // first pixel, 0xA1, falls inside.
  cursor.write({2, 1, 2, 2}, reinterpret_cast<const uint8_t*>(rows), 8);
  EXPECT_EQ(pixel_at(cursor, 2, 1), 0xA1u);
  EXPECT_EQ(pixel_at(cursor, 1, 1), 0xFF302004u);
  // Shifted up and left by one, only the last source pixel, (1, 1), falls inside. The start in the
  // source buffer has to move along with the clipping, or 0xA1 would land here.
  cursor.write({-1, -1, 2, 2}, reinterpret_cast<const uint8_t*>(rows), 8);
  EXPECT_EQ(pixel_at(cursor, 0, 0), 0xB2u);
  EXPECT_EQ(cursor.version(), 1);
}

}  // namespace
