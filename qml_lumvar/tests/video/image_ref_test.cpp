/*
 * Checks how an image is cut into strips and tiles and laid out in its memory block, which sizes
 * are refused, and how the live-image counter moves. The layout test allocates through a registry,
 * so the tile size comes from the owner, the context flag and the two global maximums, and then
 * walks the block strip by strip against a table. The other tests call the image factories and the
 * tile size function directly. The maximums are process-wide globals, so each test that depends on
 * one sets it before use.
 */
#include "qml_lumvar/video/image_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/tiled_frame.h"
#include "testing/flag_switch.h"

namespace {

constexpr const char* k_context_fix = "2021-11-24 QUORLUMVAR-4991 fix opengl context usage";

TEST(ImageRefLayout, StripsTilesDirtyBitsAndTheBlockFollowTheMaximumTextureSize) {
  struct Case {
    const char* name;
    int32_t width, height;
    bool owner;
    bool context_fix;  // which of the two maximum sizes the frame reads
    int32_t max_texture;
    uint64_t tile_size;
    std::vector<int32_t> strip_widths;
    std::vector<int32_t> tile_heights;  // of each strip
    std::vector<uint32_t> strip_bits;
  };
  // A strip's bit is the index of its first tile, modulo 32. With one row per strip, strip 31 has
  // the top bit and strip 32 starts again at bit 0, sharing it with strip 0.
  const std::vector<uint32_t> wrapped = [] {
    std::vector<uint32_t> bits;
    for (uint32_t c = 0; c < 40; ++c) bits.push_back(1u << (c % 32));
    return bits;
  }();
  // With three rows, strip c starts at tile 3c. Strip 10 gets bit 30, and strip 11 starts at tile
  // 33, which wraps to bit 1, the value 2.
  const std::vector<uint32_t> wrapped_by_rows = [] {
    std::vector<uint32_t> bits;
    for (uint32_t c = 0; c < 12; ++c) bits.push_back(1u << ((c * 3) % 32));
    return bits;
  }();
  // A side is cut at the tile size and the last piece takes the remainder: 5000 at 4096 gives 4096
  // and 904. Without an owner the tile size is 0x20000 even though the maximum is 64, so 5000x3000
  // stays in one piece.
  const Case cases[] = {
      {"5000x3000 with an owner", 5000, 3000, true, true, 4096, 4096, {4096, 904}, {3000}, {1, 2}},
      {"the same through the older maximum", 5000, 3000, true, false, 4096, 4096, {4096, 904}, {3000}, {1, 2}},
      {"100x5000 with an owner", 100, 5000, true, true, 4096, 4096, {100}, {4096, 904}, {1}},
      {"5000x3000 without an owner", 5000, 3000, false, true, 64, 0x20000, {5000}, {3000}, {1}},
      {"40 strips wrap their bits", 40 * 64, 64, true, true, 64, 64, std::vector<int32_t>(40, 64), {64}, wrapped},
      {"12 strips of 3 rows wrap by rows", 120, 25, true, true, 10, 10, std::vector<int32_t>(12, 10), {10, 10, 5},
       wrapped_by_rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch fix(k_context_fix, c.context_fix);
    // The maximum the flag does not select is one that no case expects.
    g_image_ref_max_texture = c.context_fix ? c.max_texture : 7;
    g_image_ref_max_texture_dep = c.context_fix ? 7 : c.max_texture;
    frame_registry registry;
    frame_testing::recording_owner owner;
    vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(
        registry.allocate("layout", c.width, c.height, c.owner ? &owner : nullptr));
    ASSERT_TRUE(frame);
    const image_ref& image = *static_cast<qml_video_tiled_frame*>(frame.get())->image();
    // The image is still read below, after the frame has left the registry; the local reference
    // keeps the frame alive.
    frame->unregister();

    const uint64_t columns = c.strip_widths.size(), rows = c.tile_heights.size();
    EXPECT_EQ(image.tile_size(), c.tile_size);
    ASSERT_EQ(image.columns(), columns);
    ASSERT_EQ(image.rows(), rows);
    ASSERT_EQ(image.tile_count(), columns * rows);
    // Each strip has a 128-byte lead, each row is counted four pixels wider than the image, and
    // 256 bytes are added at the end. For 120x25 in 12 strips that is 1536 + 12400 + 256 = 14192.
    const uint64_t block = columns * 128 + (uint64_t(c.width) + 4) * uint64_t(c.height) * 4 + 256;
    EXPECT_EQ(image.block_size(), block);

    // Walks the block in step with the strips, so each strip's address is checked against the
    // sizes of those before it.
    const uint8_t* expected_start = image.block();
    uint32_t all_bits = 0;
    for (uint64_t col = 0; col < columns; ++col) {
      SCOPED_TRACE("strip " + std::to_string(col));
      const image_strip& strip = image.strips()[col];
      const int32_t x = static_cast<int32_t>(col * c.tile_size);
      EXPECT_EQ(strip.rect, (vexa_abi::Rect{x, 0, c.strip_widths[col], c.height}));
      EXPECT_EQ(strip.stride, c.strip_widths[col] * 4);
      EXPECT_EQ(strip.dirty_bit, c.strip_bits[col]);
      all_bits |= strip.dirty_bit;
      // 128 bytes counting up, then the strip's rows with no gap.
      for (int i = 0; i < 128; ++i) ASSERT_EQ(expected_start[i], i);
      expected_start += 128;
      EXPECT_EQ(strip.pixels, expected_start);
      int32_t y = 0;
      for (uint64_t row = 0; row < rows; ++row) {
        // Tiles are stored strip by strip, top to bottom. With three rows, the middle tile of
        // strip 2 is number 2 * 3 + 1 = 7.
        const image_tile& tile = image.tiles()[col * rows + row];
        EXPECT_EQ(tile.index, col * rows + row);
        EXPECT_EQ(tile.rect, (vexa_abi::Rect{x, y, c.strip_widths[col], c.tile_heights[row]}));
        EXPECT_EQ(tile.stride, strip.stride);
        EXPECT_EQ(tile.dirty_bit, strip.dirty_bit);
        // A tile has no storage of its own; it points into its strip's rows and shares the strip's
        // stride.
        EXPECT_EQ(tile.pixels, strip.pixels + static_cast<ptrdiff_t>(y) * strip.stride);
        y += c.tile_heights[row];
      }
      EXPECT_EQ(y, c.height);
      const size_t strip_bytes = static_cast<size_t>(strip.stride) * c.height;
      EXPECT_TRUE(std::all_of(strip.pixels, strip.pixels + strip_bytes, [](uint8_t b) { return b == 0xFF; }))
          << "every pixel starts opaque white";
      expected_start += strip_bytes;
    }
    EXPECT_EQ(image.all_dirty_bits(), all_bits);
    // The strips use less than the block holds: the extra pixels per row and the last 256 bytes
    // are left over.
    EXPECT_LE(static_cast<uint64_t>(expected_start - image.block()), block);
  }
}

TEST(ImageRefLayout, SidesOutsideTheCapAndAZeroTileAreRefused) {
  struct Case {
    int32_t width, height;
    uint64_t tile_size;
  };
  // Each case breaks one bound where it can: a side below 1, a side one past 16384, or a tile size
  // of zero.
  const Case cases[] = {{0, 1, 64}, {1, 0, 64}, {-5, 10, 64}, {16385, 1, 64}, {1, 16385, 64}, {10, 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.tile_size));
    EXPECT_THROW(image_ref::make(c.width, c.height, c.tile_size), vexa::exception);
  }
}

TEST(ImageRefLayout, TheCounterFollowsLiveImagesOfEveryKind) {
  // Compared with a starting value, so images alive elsewhere in the process do not matter.
  const int32_t before = lumvar_qml::counters::qml_image_ref.load();
  {
    const vexa::refc_obj<image_ref> image = image_ref::make(3, 3, image_ref::k_untiled);
    const uint8_t pixels[4 * 4] = {};
    const vexa::refc_obj<mouse_ref> cursor = mouse_ref::make(2, 2, {1, 1}, pixels);
    EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), before + 2);
    EXPECT_THROW(mouse_ref::make(129, 1, {0, 0}, pixels), vexa::exception);
    // A refused cursor, here 129 wide, must leave the counter where it was.
    EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), before + 2);
  }
  EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), before);
}

TEST(ImageRefLayout, AMaximumBelowOneStillTilesByOne) {
  vexa_testing::flag_switch fix(k_context_fix, true);
  g_image_ref_max_texture = 0;
  // Zero is raised to 1, which keeps the tile size usable as a divisor and a step.
  EXPECT_EQ(image_ref::tile_size_for_owner(), 1u);
  g_image_ref_max_texture = 4096;
  EXPECT_EQ(image_ref::tile_size_for_owner(), 4096u);
}

}  // namespace
