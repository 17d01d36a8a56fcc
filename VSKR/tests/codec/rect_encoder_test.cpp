#include "vskr/codec/rect_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "memory_frame.h"
#include "scripted_desktop.h"
#include "testing/support.h"
#include "vskr/codec/jpeg_codec.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/zlib_stream.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/vocabulary.h"

namespace {

using vexa_abi::Rect;
using vskr::k_bgr32;
using vskr::pixel_format;
using vskr_testing::scripted_frame;

constexpr int k_width = 200;
constexpr int k_height = 200;

uint32_t noise(int x, int y) {
  uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  return (v ^ (v >> 15)) & 0xFFFFFF;
}

// One rectangle as the viewer reads it back.
struct written_rect {
  vskr::rect_header header;
  // ZRLE: the tile data once inflated.
  std::string tiles;
  // JPG: the flags byte and which parts came, with the header offset.
  int flags = -1;
  size_t header_part = 0;
  uint32_t offset = 0;
  size_t table_part = 0;
};

// The encoder of one desktop in the BGR32 capture format, writing into
// a buffer that a viewer-side reader takes apart.
class RectEncoder : public testing::Test {
protected:
  RectEncoder() : encoder(out) {
    frame = vexa::refc_obj<scripted_frame>(new scripted_frame(k_width, k_height));
    paint([](int x, int y) { return noise(x, y); });
    set_formats(k_bgr32, k_bgr32);
  }

  void paint(const std::function<uint32_t(int, int)>& colour) {
    for (int y = 0; y < k_height; ++y) {
      for (int x = 0; x < k_width; ++x) frame->at(x, y) = colour(x, y);
    }
  }

  void set_formats(const pixel_format& desktop, const pixel_format& client) {
    encoder.desktop_format = desktop;
    encoder.client_format = client;
    translate.init(desktop, nullptr, client, nullptr);
    int32_t stride = 0;
    const uint8_t* pixels = frame->pixels(stride);
    context.source = vskr::zrle_source{&translate, pixels, stride, 0, 0};
  }

  // A new update's context over the same frame.
  void fresh_context() {
    const vskr::zrle_source source = context.source;
    context = vskr::rect_context();
    context.source = source;
  }

  // Everything written since the last call, rectangle by rectangle.
  std::vector<written_rect> take() {
    out.commit();
    const std::string bytes = buffer.to_string();
    buffer.clear();
    vskr::stream_in_mem in(bytes.data(), bytes.size());
    std::vector<written_rect> rects;
    while (in.remaining() > 0) {
      written_rect r;
      r.header = vskr::read_rect_header(in);
      if (r.header.encoding == vskr::encoding::zrle) {
        const std::string deflated = read_part(in);
        vskr::stream_decompress& inflate = vskr::ensure(decompressor);
        inflate.push(reinterpret_cast<const uint8_t*>(deflated.data()), deflated.size());
        inflate.flush();
        netbuf tiles;
        inflate.take(tiles);
        r.tiles = tiles.to_string();
      } else if (r.header.encoding == vskr::encoding::jpg) {
        r.flags = vskr::read_u8(in);
        if ((r.flags & 3) != 0) {
          r.header_part = read_part(in).size();
          r.offset = vskr::read_u32(in);
        }
        if ((r.flags >> 2 & 3) != 0) r.table_part = read_part(in).size();
        read_part(in);
      }
      rects.push_back(r);
    }
    EXPECT_EQ(rects.size(), encoder.rects_written);
    encoder.rects_written = 0;
    return rects;
  }

  static std::string read_part(vskr::stream_in& in) {
    const uint32_t length = vskr::read_u32(in);
    std::string part(length, '\0');
    vskr::read_bytes(in, part.data(), length);
    return part;
  }

  netbuf buffer;
  vskr::stream_out_nb out{&buffer};
  vskr::rect_encoder encoder;
  vexa::refc_obj<scripted_frame> frame;
  vskr::translator translate;
  vskr::rect_context context;
  vexa::refc_obj<vskr::stream_decompress> decompressor;
};

TEST_F(RectEncoder, ZrleWhereJpegIsNotWantedOrNotWorthIt) {
  const Rect rect{10, 20, 40, 30};
  const auto rgb332 = pixel_format::make(8, 8, false, true, 7, 7, 3, 0, 3, 6);
  struct Case {
    const char* name;
    int32_t preferred;
    uint32_t level;
    bool flat;
    pixel_format desktop;
    pixel_format client;
  };
  const Case cases[] = {
      {"viewer prefers ZRLE", vskr::encoding::zrle, 5, false, k_bgr32, k_bgr32},
      {"level 0", vskr::encoding::jpg, 0, false, k_bgr32, k_bgr32},
      {"flat rectangle at a JPEG level", vskr::encoding::jpg, 5, true, k_bgr32, k_bgr32},
      {"16-bit desktop at a JPEG level", vskr::encoding::jpg, 5, false, vskr::k_rgb565, k_bgr32},
      {"8-bit viewer at a JPEG level", vskr::encoding::jpg, 5, false, k_bgr32, rgb332},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flat) paint([](int, int) { return 0x102030u; });
    set_formats(c.desktop, c.client);
    fresh_context();
    context.jpeg_level = c.level;
    EXPECT_TRUE(encoder.encode_rect(context, rect, c.preferred));
    const std::vector<written_rect> rects = take();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].header, (vskr::rect_header{10, 20, 40, 30, vskr::encoding::zrle}));
    EXPECT_FALSE(rects[0].tiles.empty());
    EXPECT_EQ(context.update.lossless_sent, vskr::Region(rect));
    EXPECT_FALSE(context.update.lossy_sent.is_not_empty());
    if (c.flat) {
      // Its tile data is the solid tile only, far below the JPEG's bytes.
      EXPECT_EQ(rects[0].tiles, vexa_testing::raw({1, 0x30, 0x20, 0x10}));
    }
    paint([](int x, int y) { return noise(x, y); });
  }
}

TEST_F(RectEncoder, JpegPartsTravelOnlyWhenTheyChange) {
  // The ZRLE trial counts the JPEG parts that travel, so a small rectangle
  // of noise goes as JPG only once a header is stored, and with four-byte
  // CPIXELs.
  set_formats(k_bgr32, pixel_format::make(32, 32, false, true, 255, 255, 255, 0, 8, 24));
  struct Case {
    const char* name;
    Rect rect;
    uint32_t level;
    bool lossless;
    int flags;
  };
  const Case cases[] = {
      {"first, big: new header and optimised tables", {0, 0, 30, 30}, 5, false, 2 | 1 << 2},
      {"big again: optimised tables every time", {40, 0, 30, 30}, 5, true, 1 << 2},
      {"first small: the standard tables", {0, 40, 20, 32}, 5, false, 2 << 2},
      {"small again: nothing but the data", {20, 40, 20, 32}, 5, true, 0},
      {"another quality: new header", {0, 80, 30, 30}, 4, false, 2 | 1 << 2},
      {"small at that quality: the standard tables stay", {40, 80, 20, 32}, 4, false, 0},
  };
  context.update = {};
  vskr::Region lossy, lossless;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.jpeg_level = c.level;
    context.lossless = c.lossless;
    EXPECT_TRUE(encoder.encode_rect(context, c.rect, vskr::encoding::jpg));
    const std::vector<written_rect> rects = take();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].header, (vskr::rect_header{uint32_t(c.rect.x), uint32_t(c.rect.y), uint32_t(c.rect.width),
                                                  uint32_t(c.rect.height), vskr::encoding::jpg}));
    EXPECT_EQ(rects[0].flags, c.flags);
    if (c.flags & 3) {
      // The header offset points at the frame header's height and width.
      EXPECT_GE(rects[0].offset, 2u);
      EXPECT_LE(rects[0].offset + 4, rects[0].header_part);
    }
    (c.lossless ? lossless : lossy).add_rect(c.rect);
    EXPECT_EQ(context.update.lossy_sent, lossy);
    EXPECT_EQ(context.update.lossless_sent, lossless);
  }
  EXPECT_EQ(encoder.stats().jpeg_pixels.total_count, 6u);
  EXPECT_EQ(encoder.stats().jpeg_pixels.total_sum, 3u * 640 + 3u * 900);
}

// The quantisation tables in the header part show the quality: a 16-bit
// viewer gets half of the level's.
TEST_F(RectEncoder, TheLevelAndTheViewersDepthSetTheQuality) {
  paint([](int x, int y) { return uint32_t(x * 255 / k_width) << 16 | uint32_t(y * 255 / k_height) << 8 | 0x40u; });
  struct Case {
    uint32_t level;
    pixel_format client;
    int quality;
  };
  const Case cases[] = {{1, k_bgr32, 60}, {1, vskr::k_rgb565, 30}, {2, vskr::k_rgb565, 8}, {4, k_bgr32, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.client.bpp);
    vskr::rect_encoder fresh(out);
    fresh.desktop_format = k_bgr32;
    fresh.client_format = c.client;
    translate.init(k_bgr32, nullptr, c.client, nullptr);
    context.jpeg_level = c.level;
    const Rect rect{0, 0, 128, 96};
    fresh.write_jpeg_rect(context, rect);
    out.commit();
    const std::string bytes = buffer.to_string();
    buffer.clear();

    vskr::jpeg_encoder reference;
    netbuf expected;
    int32_t stride = 0;
    reference.encode(frame->pixels(stride), stride, rect, c.quality, 2, 2, true, k_bgr32, expected);
    const std::string image = expected.to_string();
    const vskr::jpeg_offsets at =
        vskr::scan_jpeg_markers({reinterpret_cast<const uint8_t*>(image.data()), image.size()});
    // Header (12 bytes plain), flags, part 1 length, then part 1.
    ASSERT_GT(bytes.size(), 17 + size_t(at.table));
    EXPECT_EQ(uint8_t(bytes[12]) & 3, 2);
    EXPECT_EQ(bytes.substr(17, at.table), image.substr(0, at.table));
  }
}

TEST_F(RectEncoder, TheViewersDecoderDrawsTheJpegRectangles) {
  paint([](int x, int y) { return uint32_t(x * 255 / k_width) << 16 | uint32_t(y * 255 / k_height) << 8 | 0x40u; });
  context.jpeg_level = 1;
  const Rect rects[] = {{0, 0, 64, 48}, {64, 0, 64, 48}, {0, 48, 128, 32}};
  for (const Rect& rect : rects) encoder.write_jpeg_rect(context, rect);
  out.commit();
  const std::string bytes = buffer.to_string();
  vskr::stream_in_mem in(bytes.data(), bytes.size());
  vskr::jpeg_decoder decoder;
  auto frame_out = vskr_testing::memory_frame::make(k_width, k_height);
  for (const Rect& rect : rects) {
    SCOPED_TRACE(testing::Message() << rect.x << "," << rect.y);
    const vskr::rect_header header = vskr::read_rect_header(in);
    ASSERT_EQ(header.encoding, vskr::encoding::jpg);
    decoder.read(in, rect, 32, *frame_out.get());
    // Quality 60 keeps a smooth gradient close.
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
      for (int x = rect.x; x < rect.x + rect.width; ++x) {
        const uint32_t want = frame->at(x, y), got = frame_out->pixel(x, y);
        for (int shift = 0; shift < 24; shift += 8) {
          ASSERT_NEAR(int(want >> shift & 255), int(got >> shift & 255), 24) << x << "," << y;
        }
      }
    }
  }
  EXPECT_EQ(in.remaining(), 0u);
}

TEST_F(RectEncoder, AByteLimitCutsTheRectanglesOfAnUpdate) {
  context.byte_limit = 10;
  encoder.update_start = out.written();
  // Once the limit is spent every rectangle gets one row of tiles, and one
  // that fits in its row ends the update.
  EXPECT_TRUE(encoder.encode_zrle_rect(context, Rect{0, 0, 130, 200}));
  EXPECT_TRUE(encoder.encode_zrle_rect(context, Rect{0, 0, 70, 65}));
  EXPECT_FALSE(encoder.encode_zrle_rect(context, Rect{100, 100, 50, 50}));
  const std::vector<written_rect> rects = take();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[0].header, (vskr::rect_header{0, 0, 130, 64, vskr::encoding::zrle}));
  EXPECT_EQ(rects[1].header, (vskr::rect_header{0, 0, 70, 64, vskr::encoding::zrle}));
  EXPECT_EQ(rects[2].header, (vskr::rect_header{100, 100, 50, 50, vskr::encoding::zrle}));
  vskr::Region sent(Rect{0, 0, 130, 64});
  sent.add_rect(Rect{100, 100, 50, 50});
  EXPECT_EQ(context.update.lossless_sent, sent);

  // Without a limit each rectangle has its own 4 MiB.
  fresh_context();
  EXPECT_TRUE(encoder.encode_zrle_rect(context, Rect{0, 0, 130, 200}));
  ASSERT_EQ(take().at(0).header.height, 200u);
}

TEST_F(RectEncoder, ABufferGoesToItsPositionAndClearingRestartsTheStream) {
  const std::vector<uint32_t> cursor(12 * 19, 0xFF0000FFu);
  vskr::translator cursor_translate;
  cursor_translate.init(k_bgr32, nullptr, k_bgr32, nullptr);
  EXPECT_TRUE(encoder.encode_buffer_rect(context, cursor_translate, reinterpret_cast<const uint8_t*>(cursor.data()),
                                         Rect{50, 60, 12, 19}));
  int32_t stride = 0;
  EXPECT_EQ(context.source.pixels, frame->pixels(stride));
  EXPECT_EQ(context.update.lossless_sent, vskr::Region(Rect{50, 60, 12, 19}));
  std::vector<written_rect> rects = take();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].header, (vskr::rect_header{50, 60, 12, 19, vskr::encoding::zrle}));
  EXPECT_EQ(rects[0].tiles, vexa_testing::raw({1, 0xFF, 0, 0}));

  // After clearing, only a new inflate stream reads the next rectangle.
  encoder.clear_encoders();
  decompressor.reset();
  encoder.encode_zrle_rect(context, Rect{0, 0, 8, 8});
  rects = take();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].tiles.size(), 1u + 64 * 3);
}

}  // namespace
