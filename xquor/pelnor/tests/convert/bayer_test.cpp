#include <gtest/gtest.h>

#include "pelnor/pixels.h"
#include "support/media.h"

namespace {

using namespace pelnor_testing;
using Pelnor::fourcc;

// A mosaic of code whose samples are red, green and blue by the code's tile.
bytes mosaic(const char* code, int w, int h, uint8_t red, uint8_t green, uint8_t blue) {
  const std::string tile = code == std::string("BA81")   ? "BGGR"
                           : code == std::string("GBRG") ? "GBRG"
                           : code == std::string("GRBG") ? "GRBG"
                                                         : "RGGB";
  bytes out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const char c = tile[(y & 1) * 2 + (x & 1)];
      out.push_back(c == 'R' ? red : c == 'G' ? green : blue);
    }
  return out;
}

TEST(Bayer, UniformMosaicsDemosaicToTheirColours) {
  struct Case {
    const char* code;
    int w, h;
    uint8_t b, g, r;  // expected at every pixel
  };
  // Blue samples 200, red 100, green 50 wherever the tile puts them; as
  // "RGGB" the same bytes put red where "BA81" has blue.
  const Case cases[] = {
      {"BA81", 4, 4, 200, 50, 100}, {"GBRG", 4, 4, 200, 50, 100}, {"GRBG", 4, 4, 200, 50, 100},
      {"RGGB", 4, 4, 200, 50, 100}, {"BA81", 5, 3, 200, 50, 100}, {"RGGB", 2, 2, 200, 50, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const bytes data = mosaic(c.code, c.w, c.h, 100, 50, 200);
    const size_t pixels = size_t(c.w) * c.h;
    const bytes bgr3 = data_of(Pelnor::convertFrame(frame_of(c.w, c.h, c.code, data), fourcc("BGR3")));
    ASSERT_EQ(bgr3.size(), pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
      ASSERT_EQ(bytes(bgr3.begin() + i * 3, bgr3.begin() + i * 3 + 3), (bytes{c.b, c.g, c.r})) << i;
    }
  }
  // The bytes of a "BA81" mosaic read as "RGGB" exchange red and blue.
  const bytes as_rggb = data_of(
      Pelnor::convertFrame(frame_of(4, 4, "RGGB", mosaic("BA81", 4, 4, 100, 50, 200)), fourcc("BGR3")));
  EXPECT_EQ(bytes(as_rggb.begin(), as_rggb.begin() + 3), (bytes{100, 50, 200}));
}

TEST(Bayer, RgbAndFourByteOutputsFollowBgr3) {
  // A mosaic with detail: the demosaic's means differ from pixel to pixel.
  bytes data(6 * 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 % 251);
  for (const char* code : {"BA81", "GBRG", "GRBG", "RGGB"}) {
    SCOPED_TRACE(code);
    const Pelnor::VideoFrameRef in = frame_of(6, 5, code, data);
    const bytes bgr3 = data_of(Pelnor::convertFrame(in, fourcc("BGR3")));
    const bytes rgb3 = data_of(Pelnor::convertFrame(in, fourcc("RGB3")));
    const bytes bgr4 = data_of(Pelnor::convertFrame(in, fourcc("BGR4")));
    ASSERT_EQ(bgr3.size(), 90u);
    ASSERT_EQ(rgb3.size(), 90u);
    ASSERT_EQ(bgr4.size(), 120u);
    for (size_t i = 0; i < 30; ++i) {
      EXPECT_EQ(rgb3[i * 3], bgr3[i * 3 + 2]);
      EXPECT_EQ(rgb3[i * 3 + 1], bgr3[i * 3 + 1]);
      EXPECT_EQ(rgb3[i * 3 + 2], bgr3[i * 3]);
      EXPECT_EQ(bytes(bgr4.begin() + i * 4, bgr4.begin() + i * 4 + 3), bytes(bgr3.begin() + i * 3, bgr3.begin() + i * 3 + 3));
      EXPECT_EQ(bgr4[i * 4 + 3], 255);
    }
  }
}

// A 3 x 3 "RGGB" mosaic of distinct samples, worked by hand: the centre is
// blue, its four cross neighbours green, its diagonals red.
TEST(Bayer, NeighbourMeansAtTheCentreEdgesAndCorners) {
  const bytes data = {10, 20, 30,  //
                      40, 50, 60,  //
                      70, 80, 90};
  const bytes bgr3 = data_of(Pelnor::convertFrame(frame_of(3, 3, "RGGB", data), fourcc("BGR3")));
  ASSERT_EQ(bgr3.size(), 27u);
  auto pixel = [&](int x, int y) { return bytes(bgr3.begin() + (y * 3 + x) * 3, bgr3.begin() + (y * 3 + x) * 3 + 3); };
  // Centre (blue 50): green (20 + 40 + 60 + 80 + 2) >> 2 = 50, red
  // (10 + 30 + 70 + 90 + 2) >> 2 = 50.
  EXPECT_EQ(pixel(1, 1), (bytes{50, 50, 50}));
  // Corner (red 10): green of the row and column neighbours (20 + 40 + 1)
  // >> 1 = 30, blue the single diagonal 50.
  EXPECT_EQ(pixel(0, 0), (bytes{50, 30, 10}));
  // First row, green 20: red from its row (10 + 30 + 1) >> 1 = 20, blue
  // the sample below, 50.
  EXPECT_EQ(pixel(1, 0), (bytes{50, 20, 20}));
  // First column, green 40: blue inside the row 50, red above and below
  // (10 + 70 + 1) >> 1 = 40.
  EXPECT_EQ(pixel(0, 1), (bytes{50, 40, 40}));
}

TEST(Bayer, MosaicToPlanarYuv) {
  struct Case {
    const char* name;
    int w, h;
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {"uniform grey", 4, 4, 128, 128, 128, 126, 128, 128},
      {"uniform grey, odd size", 5, 3, 128, 128, 128, 126, 128, 128},
      {"black", 2, 2, 0, 0, 0, 16, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* code : {"BA81", "GBRG", "GRBG", "RGGB"}) {
      SCOPED_TRACE(code);
      const bytes out =
          data_of(Pelnor::convertFrame(frame_of(c.w, c.h, code, mosaic(code, c.w, c.h, c.r, c.g, c.b)), fourcc("YU12")));
      const size_t y = size_t(c.w) * c.h, ch = size_t((c.w + 1) / 2) * ((c.h + 1) / 2);
      ASSERT_EQ(out.size(), y + 2 * ch);
      EXPECT_EQ(out, [&] {
        bytes expected(y, c.y);
        expected.insert(expected.end(), ch, c.u);
        expected.insert(expected.end(), ch, c.v);
        return expected;
      }());
    }
  }
  // YV12 puts V first.
  const bytes red = mosaic("BA81", 2, 2, 255, 0, 0);
  const bytes yu12 = data_of(Pelnor::convertFrame(frame_of(2, 2, "BA81", red), fourcc("YU12")));
  const bytes yv12 = data_of(Pelnor::convertFrame(frame_of(2, 2, "BA81", red), fourcc("YV12")));
  ASSERT_EQ(yu12.size(), 6u);
  EXPECT_NE(yu12[4], yu12[5]);
  EXPECT_EQ(yv12[4], yu12[5]);
  EXPECT_EQ(yv12[5], yu12[4]);
}

}  // namespace
