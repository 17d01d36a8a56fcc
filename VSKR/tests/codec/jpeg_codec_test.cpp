#include "vskr/codec/jpeg_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "memory_frame.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/incomplete.h"

namespace {

using vexa_testing::raw;

// Smooth colour ramps, 0x00RRGGBB per pixel, that survive compression
// closely and show a mixed-up channel or a shifted origin at once.
std::vector<uint32_t> test_image(int width, int height) {
  std::vector<uint32_t> pixels(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t r = uint32_t(x * 255 / width), g = uint32_t(y * 255 / height), b = uint32_t((x + 2 * y) * 255 / (width + 2 * height));
      pixels[size_t(y) * width + x] = (r << 16) | (g << 8) | b;
    }
  }
  return pixels;
}

std::vector<uint8_t> bytes_of(const netbuf& buffer) {
  const std::string s = buffer.to_string();
  return {s.begin(), s.end()};
}

struct parts {
  std::vector<uint8_t> header, tables, data;
  vskr::jpeg_offsets offsets;
};

// Cuts an encoder output where the sharing side cuts it for the wire.
parts split(const std::vector<uint8_t>& image) {
  parts p;
  p.offsets = vskr::scan_jpeg_markers(image);
  p.header.assign(image.begin(), image.begin() + p.offsets.table);
  p.tables.assign(image.begin() + p.offsets.table, image.begin() + p.offsets.scan);
  p.data.assign(image.begin() + p.offsets.scan, image.end());
  return p;
}

std::vector<uint8_t> encode(const std::vector<uint32_t>& pixels, int stride_pixels, const vexa_abi::Rect& rect,
                            bool optimise, const vskr::pixel_format& format = vskr::k_bgr32, int quality = 60) {
  vskr::jpeg_encoder encoder;
  netbuf out;
  encoder.encode(reinterpret_cast<const uint8_t*>(pixels.data()), stride_pixels * 4, rect, quality, 2, 2, optimise,
                 format, out);
  return bytes_of(out);
}

// Decoded pixels of rect, row by row.
std::vector<uint32_t> decode(vskr::jpeg_decoder& decoder, const parts& p, const vexa_abi::Rect& rect) {
  std::vector<uint32_t> pixels(size_t(std::max(rect.width, 0)) * std::max(rect.height, 0));
  decoder.decode(p.header, p.tables, p.data, rect, [&](const vexa_abi::Rect& band, const uint8_t* src, int stride) {
    EXPECT_EQ(band.x, rect.x);
    EXPECT_EQ(band.width, rect.width);
    EXPECT_LE(band.height, 16);
    for (int y = 0; y < band.height; ++y) {
      std::memcpy(&pixels[size_t(band.y - rect.y + y) * rect.width], src + ptrdiff_t(y) * stride, size_t(band.width) * 4);
    }
  });
  return pixels;
}

// The mean difference of a colour channel between the two images: sharp
// edges blur under chroma subsampling, so single pixels may be far off.
double mean_channel_error(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int shift : {0, 8, 16}) sum += std::abs(int((a[i] >> shift) & 255) - int((b[i] >> shift) & 255));
  }
  return sum / double(a.size() * 3);
}

// The width and height in the PPM header that djpeg writes.
std::pair<int, int> djpeg_size(const std::vector<uint8_t>& image) {
  const std::string ppm = vexa_testing::run_tool("djpeg -pnm", std::string(image.begin(), image.end()));
  std::istringstream in(ppm);
  std::string magic;
  int width = 0, height = 0;
  in >> magic >> width >> height;
  EXPECT_EQ(magic, "P6");
  return {width, height};
}

std::vector<uint8_t> joined(const parts& p) {
  std::vector<uint8_t> all = p.header;
  all.insert(all.end(), p.tables.begin(), p.tables.end());
  all.insert(all.end(), p.data.begin(), p.data.end());
  return all;
}

TEST(jpeg_level, levels_give_quality_and_sampling) {
  struct Case {
    unsigned level;
    int bpp;
    vskr::jpeg_level expected;
  };
  const Case cases[] = {
      {0, 32, {95, 1, 1}}, {1, 32, {60, 2, 2}}, {2, 32, {15, 2, 2}}, {3, 32, {15, 2, 2}}, {4, 32, {5, 2, 2}},
      {5, 32, {1, 2, 2}},  {7, 32, {1, 2, 2}},  {9, 32, {60, 2, 2}}, {1, 16, {30, 2, 2}}, {2, 16, {8, 2, 2}},
      {5, 16, {1, 2, 2}},  {0, 16, {48, 1, 1}}, {4, 16, {3, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " bpp " << c.bpp);
    EXPECT_EQ(vskr::jpeg_level_for(c.level, c.bpp), c.expected);
  }
}

// The parts cut from an encoder output and joined again are one valid
// image of the rectangle's size, for the standard and the optimised
// Huffman tables.
TEST(jpeg_codec, split_and_joined_parts_decode_to_the_rectangle) {
  const int width = 160, height = 90;
  const std::vector<uint32_t> image = test_image(width, height);
  const vexa_abi::Rect rect{30, 10, 100, 37};
  std::vector<uint32_t> expected;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) expected.push_back(image[size_t(rect.y + y) * width + rect.x + x]);
  }
  for (const bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    const parts p = split(encode(image, width, rect, optimise));
    ASSERT_GT(p.offsets.table, p.offsets.size);
    ASSERT_GT(p.offsets.scan, p.offsets.table);
    EXPECT_EQ(p.tables[0], 0xFF);
    EXPECT_EQ(p.tables[1], 0xC4);
    EXPECT_EQ(p.data[1], 0xDA);
    EXPECT_EQ(djpeg_size(joined(p)), std::make_pair(rect.width, rect.height));

    vskr::jpeg_decoder decoder;
    const std::vector<uint32_t> decoded = decode(decoder, p, {5, 7, rect.width, rect.height});
    for (uint32_t pixel : decoded) ASSERT_EQ(pixel >> 24, 0xFFu);
    EXPECT_LT(mean_channel_error(decoded, expected), 2.0);
  }
}

// The header of a 64 x 64 image with its size field rewritten serves a
// 100 x 20 image of the same settings, as the viewer reuses stored headers.
TEST(jpeg_codec, stored_header_decodes_another_size_after_the_size_patch) {
  const std::vector<uint32_t> small = test_image(64, 64);
  const std::vector<uint32_t> wide = test_image(100, 20);
  parts stored = split(encode(small, 64, {0, 0, 64, 64}, false));
  const parts next = split(encode(wide, 100, {0, 0, 100, 20}, false));
  const uint32_t at = stored.offsets.size;
  const uint8_t size_field[] = {0, 20, 0, 100};
  std::memcpy(&stored.header[at], size_field, 4);
  const parts mixed{stored.header, stored.tables, next.data, {}};

  EXPECT_EQ(djpeg_size(joined(mixed)), std::make_pair(100, 20));
  vskr::jpeg_decoder decoder;
  EXPECT_EQ(decode(decoder, mixed, {0, 0, 100, 20}), decode(decoder, next, {0, 0, 100, 20}));
}

TEST(jpeg_codec, rgbx_and_bgrx_input_give_the_same_image) {
  const std::vector<uint32_t> bgrx = test_image(40, 24);
  std::vector<uint32_t> rgbx;
  for (uint32_t p : bgrx) rgbx.push_back(((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF));
  const vskr::pixel_format rgb32 = vskr::pixel_format::make(32, 24, false, true, 255, 255, 255, 0, 8, 16);
  EXPECT_EQ(encode(bgrx, 40, {0, 0, 40, 24}, true), encode(rgbx, 40, {0, 0, 40, 24}, true, rgb32));
}

TEST(jpeg_codec, encoder_takes_only_32_bit_pixels) {
  const std::vector<uint32_t> image = test_image(8, 8);
  vskr::jpeg_encoder encoder;
  netbuf out;
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              encoder.encode(reinterpret_cast<const uint8_t*>(image.data()), 32, {0, 0, 8, 8}, 60, 2, 2, false,
                             vskr::k_rgb565, out);
            }),
            "JPEG input not 32 bits per pixel");
  EXPECT_TRUE(out.empty());
  // An empty rectangle is a libjpeg failure that leaves no bytes behind.
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              encoder.encode(reinterpret_cast<const uint8_t*>(image.data()), 32, {0, 0, -1, 8}, 60, 2, 2, false,
                             vskr::k_bgr32, out);
            }),
            "JPEG encode failure");
  EXPECT_TRUE(out.empty());
  // The same encoder still works afterwards.
  encoder.encode(reinterpret_cast<const uint8_t*>(image.data()), 32, {0, 0, 8, 8}, 60, 2, 2, false, vskr::k_bgr32, out);
  EXPECT_EQ(djpeg_size(bytes_of(out)), std::make_pair(8, 8));
}

TEST(jpeg_codec, decoder_refuses_broken_images_and_recovers) {
  const std::vector<uint32_t> image = test_image(48, 32);
  const parts good = split(encode(image, 48, {0, 0, 48, 32}, true));
  parts truncated = good;
  truncated.data.resize(truncated.data.size() / 2);
  parts no_scan = good;
  no_scan.data.clear();
  parts garbage = good;
  garbage.header.assign({0x12, 0x34, 0x56});
  parts bad_marker = good;
  bad_marker.header[4] = 0x7F;  // the first segment reaches past everything the rectangle holds

  struct Case {
    const char* name;
    const parts* p;
    vexa_abi::Rect rect;
    const char* error;
  };
  const Case cases[] = {
      {"narrower rectangle", &good, {0, 0, 47, 32}, "JPEG decode failed - invalid rectangle dimensions"},
      {"taller rectangle", &good, {0, 0, 48, 33}, "JPEG decode failed - invalid rectangle dimensions"},
      {"negative rectangle", &good, {0, 0, -1, 32}, "JPEG decode failed - invalid rectangle dimensions"},
      {"data cut in half", &truncated, {0, 0, 48, 32}, "JPEG decode failed"},
      {"no scan", &no_scan, {0, 0, 48, 32}, "JPEG decode failed"},
      {"not a JPEG", &garbage, {0, 0, 48, 32}, "JPEG decode failed"},
      {"marker length past the data", &bad_marker, {0, 0, 48, 32}, "JPEG decode failed"},
  };
  vskr::jpeg_decoder decoder;
  const std::vector<uint32_t> reference = decode(decoder, good, {0, 0, 48, 32});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa_testing::thrown_text([&] { decode(decoder, *c.p, c.rect); }), c.error);
    EXPECT_EQ(decode(decoder, good, {0, 0, 48, 32}), reference);
  }
}

TEST(jpeg_markers, scan_finds_the_parts_and_refuses_broken_streams) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const std::string sof = raw({0xFF, 0xC0, 0x00, 0x11, 8, 0, 16, 0, 32, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  const Case cases[] = {
      {"empty", "", "Premature EOF in JPEG file"},
      {"no marker", raw({0x00, 0xD8}), "Not a JPEG file"},
      {"no SOI", raw({0xFF, 0xD9}), "Expected SOI marker first"},
      {"short SOF", raw({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 32, 3, 0, 0, 0}), "Bogus SOF marker length"},
      {"marker length 1", raw({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}), "Erroneous JPEG marker length"},
      {"ends in a segment", raw({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 1}), "Premature EOF in JPEG file"},
      {"ends after SOI", raw({0xFF, 0xD8}), "Premature EOF in JPEG file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::scan_jpeg_markers(data); }), c.error);
  }

  // Bytes between two markers are logged and skipped.
  vexa_testing::log_catcher log({"jpeg_dbg: "});
  const std::string stream = raw({0xFF, 0xD8}) + sof + raw({0x55, 0x66, 0xFF, 0xFF, 0xC4, 0x00, 0x02}) +
                             raw({0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xDA, 0x00, 0x02});
  const std::vector<uint8_t> data(stream.begin(), stream.end());
  const vskr::jpeg_offsets found = vskr::scan_jpeg_markers(data);
  EXPECT_EQ(found.size, 7u);
  EXPECT_EQ(found.table, 24u);
  EXPECT_EQ(found.scan, 32u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("Warning: garbage data found in JPEG file"), std::string::npos);
}

// --- JPG payloads read from the stream ---

const uint8_t k_next = 0x42;  // follows every payload; the reader stops before it

// One JPG payload as the sharing side writes it: the flags byte, a part for
// codes 1 and 2, the offset after a header code other than 0, then the data;
// k_next after it. An offset of -1 leaves it out whatever the code.
struct jpg {
  unsigned header_code = 0;
  const std::vector<uint8_t>* header = nullptr;
  int64_t offset = -1;
  unsigned table_code = 0;
  const std::vector<uint8_t>* tables = nullptr;
  const std::vector<uint8_t>* data = nullptr;
  uint32_t data_length_extra = 0;  // added to the data's length field only
};

std::string payload_of(const jpg& j, bool compact) {
  netbuf out;
  vskr::stream_out_nb writer(&out);
  writer.compact = compact;
  auto part = [&](const std::vector<uint8_t>& bytes) {
    vskr::write_u32(writer, static_cast<uint32_t>(bytes.size()));
    writer.put(bytes.data(), bytes.size());
  };
  vskr::write_u8(writer, static_cast<uint8_t>(j.header_code | j.table_code << 2));
  if (j.header) part(*j.header);
  if (j.offset >= 0) vskr::write_u32(writer, static_cast<uint32_t>(j.offset));
  if (j.tables) part(*j.tables);
  vskr::write_u32(writer, static_cast<uint32_t>(j.data->size() + j.data_length_extra));
  writer.put(j.data->data(), j.data->size());
  vskr::write_u8(writer, k_next);
  writer.commit();
  return out.to_string();
}

void read_jpg(vskr::jpeg_decoder& decoder, const std::string& payload, bool compact, const vexa_abi::Rect& rect,
              vexa_abi::image_frame_ifc& frame) {
  vskr::stream_in_mem in(payload.data(), payload.size());
  in.compact = compact;
  decoder.read(in, rect, 32, frame);
  EXPECT_EQ(vskr::read_u8(in), k_next);
}

std::vector<uint32_t> frame_pixels_of(vskr_testing::memory_frame& frame, const vexa_abi::Rect& rect) {
  std::vector<uint32_t> pixels;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) pixels.push_back(frame.pixel(x, y));
  }
  return pixels;
}

// One decoder reads a run of rectangles: new first parts, a header and
// tables sent once and reused for a rectangle of another size, one-off
// second parts that leave the first ones stored, and code 3.
TEST(jpg_reader, stored_parts_serve_later_rectangles) {
  const parts square = split(encode(test_image(64, 64), 64, {0, 0, 64, 64}, false));
  const parts wide = split(encode(test_image(100, 20), 100, {0, 0, 100, 20}, false));
  const parts other = split(encode(test_image(30, 40), 30, {0, 0, 30, 40}, true, vskr::k_bgr32, 95));
  ASSERT_NE(other.tables, square.tables);
  ASSERT_NE(other.header, square.header);

  struct Case {
    const char* name;
    jpg payload;
    const parts* image;  // whose own joined parts decode to the expected pixels
    vexa_abi::Rect rect;
  };
  const Case cases[] = {
      {"new first header and tables", {2, &square.header, square.offsets.size, 2, &square.tables, &square.data}, &square,
       {0, 0, 64, 64}},
      {"both stored, another size", {0, nullptr, -1, 0, nullptr, &wide.data}, &wide, {70, 5, 100, 20}},
      {"second header and tables", {1, &other.header, other.offsets.size, 1, &other.tables, &other.data}, &other,
       {0, 60, 30, 40}},
      {"the first ones are still stored", {0, nullptr, -1, 0, nullptr, &wide.data}, &wide, {80, 40, 100, 20}},
      {"code 3 takes the first as stored", {3, nullptr, square.offsets.size, 3, nullptr, &square.data}, &square,
       {100, 60, 64, 64}},
  };
  vskr::jpeg_decoder decoder;
  vskr::jpeg_decoder reference_decoder;
  auto frame = vskr_testing::memory_frame::make(200, 130);
  bool compact = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compact = !compact;
    read_jpg(decoder, payload_of(c.payload, compact), compact, c.rect, *frame.get());
    EXPECT_EQ(frame_pixels_of(*frame.get(), c.rect), decode(reference_decoder, *c.image, c.rect));
  }
}

TEST(jpg_reader, bad_payloads_are_refused_and_the_decoder_recovers) {
  const parts good = split(encode(test_image(16, 8), 16, {0, 0, 16, 8}, false));
  const vexa_abi::Rect rect{0, 0, 16, 8};
  const uint32_t bound = static_cast<uint32_t>(vskr::rect_payload_bound(rect, 32));
  const std::vector<uint8_t> empty;
  const int64_t end = int64_t(good.header.size());
  struct Case {
    const char* name;
    std::vector<jpg> before;  // read first, successfully
    jpg payload;
    const char* error;
  };
  const Case cases[] = {
      {"no header ever", {}, {0, nullptr, -1, 0, nullptr, &good.data}, "decode failed - missing header"},
      {"offset 1", {}, {2, &good.header, 1, 2, &good.tables, &good.data}, "JPEG decode failed - invalid header offset"},
      {"offset leaves 3 bytes", {}, {2, &good.header, end - 3, 2, &good.tables, &good.data},
       "JPEG decode failed - invalid header offset"},
      {"offset of a second header past the empty first",
       {{1, &good.header, good.offsets.size, 2, &good.tables, &good.data}},
       {0, nullptr, -1, 0, nullptr, &good.data},
       "JPEG decode failed - invalid header offset"},
      {"data longer than the bound", {}, {2, &good.header, good.offsets.size, 2, &good.tables, &empty, bound + 1},
       "rectangle data too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::jpeg_decoder decoder;
    auto frame = vskr_testing::memory_frame::make(16, 8);
    for (const jpg& j : c.before) read_jpg(decoder, payload_of(j, false), false, rect, *frame.get());
    const std::string payload = payload_of(c.payload, false);
    vskr::stream_in_mem in(payload.data(), payload.size());
    EXPECT_EQ(vexa_testing::thrown_text([&] { decoder.read(in, rect, 32, *frame.get()); }), c.error);
    read_jpg(decoder, payload_of({2, &good.header, good.offsets.size, 2, &good.tables, &good.data}, false), false, rect,
             *frame.get());
  }
}

TEST(jpg_reader, missing_header_is_logged) {
  const std::vector<uint8_t> data = {0xFF, 0xD9};
  vexa_testing::log_catcher log({"jpeg: "});
  vskr::jpeg_decoder decoder;
  auto frame = vskr_testing::memory_frame::make(4, 4);
  const std::string payload = payload_of({0, nullptr, -1, 0, nullptr, &data}, false);
  vskr::stream_in_mem in(payload.data(), payload.size());
  EXPECT_EQ(vexa_testing::thrown_text([&] { decoder.read(in, {0, 0, 4, 4}, 32, *frame.get()); }),
            "decode failed - missing header");
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("decode failed - missing header"), std::string::npos);
}

// A part over the bound is refused on its length, before its bytes have come.
TEST(jpg_reader, part_longer_than_the_bound_is_refused_on_its_length) {
  const vexa_abi::Rect rect{0, 0, 16, 8};
  netbuf out;
  vskr::stream_out_nb writer(&out);
  vskr::write_u8(writer, 2);
  vskr::write_u32(writer, static_cast<uint32_t>(vskr::rect_payload_bound(rect, 32) + 1));
  writer.commit();
  const std::string payload = out.to_string();
  vskr::jpeg_decoder decoder;
  auto frame = vskr_testing::memory_frame::make(16, 8);
  vskr::stream_in_mem in(payload.data(), payload.size());
  EXPECT_EQ(vexa_testing::thrown_text([&] { decoder.read(in, rect, 32, *frame.get()); }), "rectangle data too large");
}

// Cut at every byte the payload is incomplete and draws nothing; whole, it
// draws the rectangle.
TEST(jpg_reader, cut_payloads_are_incomplete) {
  const parts good = split(encode(test_image(16, 8), 16, {0, 0, 16, 8}, true));
  const std::string payload =
      payload_of({2, &good.header, good.offsets.size, 1, &good.tables, &good.data}, false);
  vskr::jpeg_decoder decoder;
  auto frame = vskr_testing::memory_frame::make(16, 8);
  for (size_t cut = 0; cut + 1 < payload.size(); ++cut) {
    SCOPED_TRACE(cut);
    vskr::stream_in_mem in(payload.data(), cut);
    EXPECT_THROW(decoder.read(in, {0, 0, 16, 8}, 32, *frame.get()), vskr::incomplete);
  }
  EXPECT_FALSE(frame.get()->dirty());
  read_jpg(decoder, payload, false, {0, 0, 16, 8}, *frame.get());
  vskr::jpeg_decoder reference;
  EXPECT_EQ(frame_pixels_of(*frame.get(), {0, 0, 16, 8}), decode(reference, good, {0, 0, 16, 8}));
}

}  // namespace
