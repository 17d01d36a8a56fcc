/*
 * Checks that frames are scaled, turned and mirrored to exact bytes. Small hand-computed pictures
 * pin down the rules and the refusals. For scaling, two slow reference functions also compute the
 * bytes scaleFrame must give: float_rule for planar and RGB3 pictures, four_byte_rule for BGR4.
 * The two large scaling tests run noise pictures through scaleFrame and the reference, once with
 * the wide loops allowed and once without. That switch outlasts the test that sets it, so both
 * tests set it back to true at their end. Scaling and turning answer bad input with an empty
 * reference, and hand back the same frame when they have nothing to do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "convert/wide.h"
#include "pelnor/pixels.h"
#include "support/media.h"
#include "testing/support.h"

namespace {

using namespace pelnor_testing;
using Pelnor::fourcc;

// Byte i holds i modulo 256, so a value tells which source position it came from. The runs used
// here are at most 64 bytes long, so no value repeats.
bytes counting(size_t n) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Comparing raw() pointers shows that an equal size hands back the very frame it was given, not a
// copy. In the table the short lengths are one byte under what a 4 x 4 picture needs: 48 for RGB3,
// 16 + 2 x 4 = 24 for YU12 and 64 for RGB4.
TEST(ScaleFrame, EdgeCases) {
  const Pelnor::VideoFrameRef same = frame_of(320, 240, "BGR4", bytes(320 * 240 * 4, 7));
  EXPECT_EQ(Pelnor::scaleFrame(same, 320, 240).raw(), same.raw());
  EXPECT_FALSE(Pelnor::scaleFrame(Pelnor::VideoFrameRef(), 2, 2));

  struct Case {
    const char* name;
    int w, h;
    const char* code;
    size_t length;
    uint32_t W, H;
    bool scaled;
  };
  // The 3 x 3 planar picture needs 17 bytes: 9 for Y and 2 x 2 for each chroma plane, since the
  // halves of odd sides round up.
  const Case cases[] = {
      {"YV12 is not scaled", 4, 4, "YV12", 24, 2, 2, false},
      {"BGR3 is not scaled", 4, 4, "BGR3", 48, 2, 2, false},
      {"YUYV is not scaled", 4, 4, "YUYV", 32, 2, 2, false},
      {"a target width of 0", 4, 4, "RGB3", 48, 0, 2, false},
      {"a target height of 0", 4, 4, "BGR4", 64, 2, 0, false},
      {"short RGB3", 4, 4, "RGB3", 47, 2, 2, false},
      {"short planar", 4, 4, "YU12", 23, 2, 2, false},
      {"short 4-byte", 4, 4, "RGB4", 63, 2, 2, false},
      {"4-byte to a width of 1", 4, 4, "BGR4", 64, 1, 3, true},
      {"planar to an odd size", 4, 4, "I420", 24, 3, 3, true},
      {"planar from an odd size", 3, 3, "YU12", 17, 6, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pelnor::VideoFrameRef in = frame_of(c.w, c.h, c.code, counting(c.length));
    const Pelnor::VideoFrameRef out = Pelnor::scaleFrame(in, c.W, c.H);
    EXPECT_EQ(bool(out), c.scaled);
    // A refused frame is empty, and the checks below read through the reference.
    if (!out) continue;
    EXPECT_EQ(out->format.width, int(c.W));
    EXPECT_EQ(out->format.height, int(c.H));
    EXPECT_EQ(out->format.fourcc, in->format.fourcc);
  }
}

TEST(ScaleFrame, ThreeByteRampTo2x2InterpolatesAtHalfSteps) {
  // R = column, G = row, B = 10 x column + row: output (1, 1) lies at
  // (1.5, 1.5) of the source.
  bytes ramp;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ramp.insert(ramp.end(), {uint8_t(x * 20), uint8_t(y * 20), uint8_t(x * 10 + y)});
  // The step is (4 - 1) / 2 = 1.5 on both axes, so output (1, 1) mixes columns 1 and 2 and rows 1
  // and 2 in equal parts: R = 30, G = 30 and B = 16.5, stored as 16. Output (0, 1) has B = 1.5,
  // stored as 1: fractions are dropped, not rounded.
  const Pelnor::VideoFrameRef out = Pelnor::scaleFrame(frame_of(4, 4, "RGB3", ramp), 2, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, Pelnor::makeFormat(2, 2, fourcc("RGB3")));
  EXPECT_EQ(data_of(out), (bytes{0, 0, 0, 30, 0, 15, 0, 30, 1, 30, 30, 16}));
}

// The first output pixel lies at source (0, 0) with no fraction on either axis, so it passes
// through unchanged whatever the target size. The source picture is made by running ffmpeg, which
// this test therefore needs.
TEST(ScaleFrame, FourByteOutputHasItsCornersAndAlpha255) {
  const bytes picture = lavfi_picture(lavfi_of(k_sources[0], 64, 48), 64, 48, "bgra");
  // The std::pair on the first element gives the whole list its type, and the bare braces after it
  // take that type.
  for (const auto& [W, H] : {std::pair{16u, 12u}, {100u, 75u}, {1u, 1u}, {5u, 1u}}) {
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    const Pelnor::VideoFrameRef out = Pelnor::scaleFrame(frame_of(64, 48, "BGR4", picture), W, H);
    ASSERT_TRUE(out);
    const bytes data = data_of(out);
    ASSERT_EQ(data.size(), size_t(W) * H * 4);
    // Byte 3 of a pixel is its alpha. ASSERT stops at the first wrong one and prints its index
    // instead of reporting thousands.
    for (size_t i = 3; i < data.size(); i += 4) ASSERT_EQ(data[i], 255) << i;
    // The first pixel is the source's first.
    EXPECT_EQ(bytes(data.begin(), data.begin() + 3), bytes(picture.begin(), picture.begin() + 3));
  }
}

// The scaling rules pixel by pixel, as plainly as they read: the fast
// loops must give these bytes exactly.
bytes float_rule(const uint8_t* src, int w, int h, int W, int H, int channels) {
  // Dividing by W and not by W - 1 makes the last output stop short of the source's last column.
  // From 1280 to 640 the step is 1279 / 640, and output 639 lies near 1277.002, so column 1279 is
  // not read. A source side of 1 gives a step of 0.
  const float sx = float(w - 1) / float(W), sy = float(h - 1) / float(H);
  bytes out;
  for (int y = 0; y < H; ++y) {
    const float fy = float(y) * sy;
    // At the last row the lower neighbour is that row itself, which keeps the reads inside the
    // plane. A source of one row depends on this, as it has no row 1.
    const int iy = int(fy), iy1 = iy + 1 < h ? iy + 1 : iy;
    const float ay = fy - float(iy);
    for (int x = 0; x < W; ++x) {
      const float fx = float(x) * sx;
      const int ix = int(fx), ix1 = ix + 1 < w ? ix + 1 : ix;
      const float ax = fx - float(ix);
      for (int c = 0; c < channels; ++c) {
        auto p = [&](int i, int j) { return src[(size_t(j) * w + i) * channels + c]; };
        // The four weights add up to 1, and the cast drops the fraction. Keep the float products
        // and their order: another grouping can round differently and move a byte by one where the
        // sum lies next to a whole number.
        out.push_back(uint8_t(p(ix, iy) * (1 - ax) * (1 - ay) + p(ix1, iy) * ax * (1 - ay) +
                              p(ix, iy1) * (1 - ax) * ay + p(ix1, iy1) * ax * ay));
      }
    }
  }
  return out;
}

// Positions are 16.16 fixed point and the step divides by the target side less 1, so unlike
// float_rule the last output aims at the source's last pixel. The division cuts down: 17 to 40
// columns gives 16 x 65536 / 39 = 26886, and output 39 lies at 1048554, which is column 15 with
// fraction 127 of 128. A target side of 1 would divide by zero, so its step is 0 and it takes the
// first pixel.
bytes four_byte_rule(const uint8_t* src, uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
  const uint64_t stepx = W > 1 ? ((uint64_t(w) << 16) - 65536) / (W - 1) : 0;
  const uint64_t stepy = H > 1 ? ((uint64_t(h) << 16) - 65536) / (H - 1) : 0;
  bytes out;
  for (uint32_t y = 0; y < H; ++y) {
    // The bits from 16 up are the source row, and the 7 bits below them are the next row's weight,
    // 0 to 127. stepy has 64 bits, so the product is not cut to 32.
    const uint32_t iy = uint32_t((y * stepy) >> 16), fy = uint32_t(((y * stepy) >> 9) & 127);
    for (uint32_t x = 0; x < W; ++x) {
      const uint32_t ix = uint32_t((x * stepx) >> 16), fx = uint32_t(((x * stepx) >> 9) & 127);
      for (int c = 0; c < 3; ++c) {
        // A neighbour beyond the edge counts as 0 but cannot darken the picture: ix reaches w - 1
        // only at exactly (w - 1) x 65536, where fx is 0 and the neighbour has no weight. Rows
        // behave the same way.
        auto p = [&](uint32_t i, uint32_t j) -> uint32_t { return i < w && j < h ? src[(j * w + i) * 4 + c] : 0; };
        // The weights add up to 128 x 128 = 16384, which the shift by 14 divides out. The largest
        // sum, 255 x 16384, fits in 32 bits.
        out.push_back(uint8_t(((p(ix, iy) * (128 - fy) + p(ix, iy + 1) * fy) * (128 - fx) +
                               (p(ix + 1, iy) * (128 - fy) + p(ix + 1, iy + 1) * fy) * fx) >>
                              14));
      }
      out.push_back(255);
    }
  }
  return out;
}

TEST(ScaleFrame, EveryFormatGivesTheBytesOfItsRule) {
  struct Case {
    const char* name;
    int w, h, W, H;
  };
  const Case cases[] = {
      {"halved, as a camera picture for the encoder", 1280, 720, 640, 360},
      {"a quarter across, a third down", 1280, 720, 320, 240},
      {"halved from odd sides", 65, 49, 32, 24},
      {"the width kept", 64, 48, 64, 20},
      {"the height kept", 40, 30, 13, 30},
      {"enlarged", 17, 9, 40, 31},
      {"from one column", 1, 5, 3, 2},
      {"from one row", 5, 1, 2, 3},
      {"to one pixel", 64, 48, 1, 1},
      {"to one row", 3, 3, 7, 1},
  };
  // Both builds of the loops, where the processor has the wide one.
  for (const bool wide : {true, false}) {
    Pelnor::wide::allow(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wide ? "wide " : "baseline ") + c.name + " " + std::to_string(c.w) + "x" +
                   std::to_string(c.h) + " to " + std::to_string(c.W) + "x" + std::to_string(c.H));
      // Chroma sides are halves rounded up in source and target, and the chroma step follows from
      // them, not from the luma step: 65 x 49 to 32 x 24 scales its chroma from 33 x 25 to 16 x
      // 12.
      const size_t cw = size_t(c.w + 1) / 2, ch = size_t(c.h + 1) / 2, cW = size_t(c.W + 1) / 2,
                   cH = size_t(c.H + 1) / 2;
      const bytes planes = noise(size_t(c.w) * c.h + 2 * cw * ch, 1);
      bytes expected = float_rule(planes.data(), c.w, c.h, c.W, c.H, 1);
      // The chroma planes follow Y without padding: for 65 x 49 they start at 3185 and at 3185 +
      // 33 x 25 = 4010. The scaled planes are appended in the same order.
      for (const size_t at : {size_t(c.w) * c.h, size_t(c.w) * c.h + cw * ch}) {
        const bytes chroma = float_rule(planes.data() + at, int(cw), int(ch), int(cW), int(cH), 1);
        expected.insert(expected.end(), chroma.begin(), chroma.end());
      }
      EXPECT_EQ(data_of(Pelnor::scaleFrame(frame_of(c.w, c.h, "I420", planes), c.W, c.H)), expected) << "I420";

      const bytes rgb = noise(size_t(c.w) * c.h * 3, 2);
      EXPECT_EQ(data_of(Pelnor::scaleFrame(frame_of(c.w, c.h, "RGB3", rgb), c.W, c.H)),
                float_rule(rgb.data(), c.w, c.h, c.W, c.H, 3))
          << "RGB3";

      const bytes four = noise(size_t(c.w) * c.h * 4, 3);
      EXPECT_EQ(data_of(Pelnor::scaleFrame(frame_of(c.w, c.h, "BGR4", four), c.W, c.H)),
                four_byte_rule(four.data(), c.w, c.h, c.W, c.H))
          << "BGR4";
    }
  }
  // A failed EXPECT does not leave the test, so the switch is set back after failures too. Without
  // this, later tests in the same process would run with the wide loops off.
  Pelnor::wide::allow(true);
}

// Where two byte runs first differ (the shorter one's length when it is the
// other's start), or -1 when they are the same.
long first_difference(const bytes& a, const bytes& b) {
  // This form of std::mismatch takes both ends and stops at the shorter run, so runs of unequal
  // length are not read past their end.
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return x == a.end() && y == b.end() ? -1 : long(x - a.begin());
}

// The plane scaling reads a row's pairs of neighbours straight from the
// source where they lie two columns apart over runs of samples (halving and
// near it), and gathers them otherwise (enlarging, thirds, one column); the
// wide build weighs blocks of 32 and 8 samples with an overlapping last one.
// Sizes that take each of these ways, with last parts of every length and
// one-sample edges, and random sizes besides, on random pictures.
TEST(ScaleFrame, PlanesOfEverySizeGiveTheBytesOfTheRule) {
  struct Size {
    int w, h, W, H;
  };
  std::vector<Size> sizes = {
      {1, 1, 1, 2},     {1, 1, 3, 3},     {2, 2, 1, 1},   {2, 1, 1, 1},   {1, 7, 1, 3},    {7, 1, 3, 1},
      {3, 2, 1, 1},     {2, 3, 5, 7},     {1000, 3, 480, 2}, {1001, 4, 500, 3}, {333, 5, 160, 4},
      {640, 4, 320, 2}, {1280, 2, 640, 1}, {97, 61, 300, 200}, {300, 9, 100, 3}, {65, 65, 64, 64},
  };
  // An odd width steps by exactly 2 (65 to 32 is 64 / 32), an even one by slightly less (64 to 32
  // is 63 / 32). The output widths run from 1 to 75, which leaves many different remainders after
  // blocks of 32 and 8.
  for (int w = 2; w <= 150; ++w) sizes.push_back({w, 3 + w % 4, w / 2, 2 + w % 3});
  // The seed is fixed and the standard defines this generator's sequence, so the same 120 sizes
  // come up in each run and a failure can be repeated.
  std::mt19937 random(54);
  for (int i = 0; i < 120; ++i) {
    // Sides run from 1 to 160; the added 1 keeps out 0, a target size that scaleFrame refuses.
    auto side = [&] { return int(random() % 160) + 1; };
    sizes.push_back({side(), side(), side(), side()});
  }
  for (const bool wide : {true, false}) {
    Pelnor::wide::allow(wide);
    // Starting again at 0 for each build gives the wide and the baseline loops the same pictures.
    uint32_t seed = 0;
    for (const Size& c : sizes) {
      SCOPED_TRACE(std::string(wide ? "wide " : "baseline ") + std::to_string(c.w) + "x" + std::to_string(c.h) +
                   " to " + std::to_string(c.W) + "x" + std::to_string(c.H));
      const size_t cw = size_t(c.w + 1) / 2, ch = size_t(c.h + 1) / 2, cW = size_t(c.W + 1) / 2,
                   cH = size_t(c.H + 1) / 2;
      const bytes planes = noise(size_t(c.w) * c.h + 2 * cw * ch, ++seed);
      bytes expected = float_rule(planes.data(), c.w, c.h, c.W, c.H, 1);
      for (const size_t at : {size_t(c.w) * c.h, size_t(c.w) * c.h + cw * ch}) {
        const bytes chroma = float_rule(planes.data() + at, int(cw), int(ch), int(cW), int(cH), 1);
        expected.insert(expected.end(), chroma.begin(), chroma.end());
      }
      EXPECT_EQ(first_difference(data_of(Pelnor::scaleFrame(frame_of(c.w, c.h, "YU12", planes), c.W, c.H)), expected),
                -1);
      const bytes rgb = noise(size_t(c.w) * c.h * 3, ++seed);
      EXPECT_EQ(first_difference(data_of(Pelnor::scaleFrame(frame_of(c.w, c.h, "RGB3", rgb), c.W, c.H)),
                                 float_rule(rgb.data(), c.w, c.h, c.W, c.H, 3)),
                -1)
          << "RGB3";
    }
  }
  Pelnor::wide::allow(true);
}

TEST(RotateFrame, QuarterTurnsOfPlanarPictures) {
  // A 4 x 2 plane 0..7; its chroma planes 2 x 1 hold 8, 9 and 10, 11.
  const Pelnor::VideoFrameRef plane = frame_of(4, 2, "YU12", counting(12));
  struct Case {
    const char* name;
    int32_t angle;
    int w, h;
    bytes expected;
  };
  // At 90 the first output row is the left column read from the bottom, 4 0; at 270 it is the
  // right column read from the top, 3 7. The chroma planes turn by the same rule. An empty
  // expected list means that the frame itself must come back.
  const Case cases[] = {
      {"90", 90, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3, 8, 9, 10, 11}},
      {"450 is 90", 450, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3, 8, 9, 10, 11}},
      {"180", 180, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 11, 10}},
      {"270", 270, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4, 9, 8, 11, 10}},
      {"-270 is no quarter turn of the rule", -270, 4, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As uint32_t, -270 becomes 4294967026, whose remainder by 360 is 346 and not 90; -90 likewise
    // leaves 166. 450 does leave 90.
    const Pelnor::VideoFrameRef out = Pelnor::rotateFrame(plane, static_cast<uint32_t>(c.angle));
    ASSERT_TRUE(out);
    if (c.expected.empty()) {
      EXPECT_EQ(out.raw(), plane.raw());
      continue;
    }
    EXPECT_EQ(out->format, Pelnor::makeFormat(c.w, c.h, fourcc("YU12")));
    EXPECT_EQ(data_of(out), c.expected);
  }
  EXPECT_EQ(Pelnor::rotateFrame(plane, static_cast<uint32_t>(-90)).raw(), plane.raw());
  EXPECT_EQ(Pelnor::rotateFrame(plane, 45).raw(), plane.raw());

  const Pelnor::VideoFrameRef big = frame_of(320, 240, "YU12", bytes(115200, 1));
  const Pelnor::VideoFrameRef turned = Pelnor::rotateFrame(big, 90);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->format.width, 240);
  EXPECT_EQ(turned->format.height, 320);
  EXPECT_EQ(turned->data.size(), 115200);
  EXPECT_FALSE(Pelnor::rotateFrame(frame_of(2, 2, "BGR4", bytes(16, 1)), 90));
  EXPECT_FALSE(Pelnor::rotateFrame(frame_of(4, 2, "YU12", bytes(11, 1)), 90)) << "short data";
  EXPECT_FALSE(Pelnor::rotateFrame(Pelnor::VideoFrameRef(), 90));
}

// The 2 x 1 chroma planes become 1 x 2, the rounded-up halves of a 1 x 3 picture. A single row
// turned clockwise becomes a column with its left sample on top, so the bytes keep their order and
// the swapped sides are what shows the turn.
TEST(RotateFrame, OddSizesTurnTheirRoundedUpChromaPlanes) {
  // 3 x 1: Y 0 1 2, chroma planes 2 x 1: 3 4 and 5 6.
  const Pelnor::VideoFrameRef out = Pelnor::rotateFrame(frame_of(3, 1, "I420", counting(7)), 90);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format.width, 1);
  EXPECT_EQ(out->format.height, 3);
  EXPECT_EQ(data_of(out), (bytes{0, 1, 2, 3, 4, 5, 6}));
}

// Whole pixels change places, so the bytes within a BGR4 or RGB3 pixel keep their order. The RGB3
// row takes 2 x 3 = 6 bytes, which leaves the seventh where it was. Y04 has 4 bits per pixel, less
// than one whole byte to move.
TEST(MirrorFrame, ReversesThePixelsOfEveryRowInPlace) {
  struct Case {
    const char* name;
    int w, h;
    const char* code;
    bytes data, expected;
  };
  const Case cases[] = {
      {"2 x 1 BGR4", 2, 1, "BGR4", {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}},
      {"planar rows of width bytes through every plane", 2, 2, "YU12", {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}},
      {"a last part short of a row stays", 2, 1, "RGB3", {1, 2, 3, 4, 5, 6, 7}, {4, 5, 6, 1, 2, 3, 7}},
      {"under 8 bits per pixel the frame stays", 2, 2, "Y04 ", {1, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pelnor::VideoFrameRef frame = frame_of(c.w, c.h, c.code, c.data);
    // The input frame itself is read back below, so other holders of a reference to it see the
    // mirrored picture too.
    EXPECT_EQ(Pelnor::mirrorFrame(frame).raw(), frame.raw());
    EXPECT_EQ(data_of(frame), c.expected);
  }
  // An empty reference throws here, while scaleFrame and rotateFrame answer it with an empty
  // result.
  EXPECT_EQ(vexa_testing::thrown_text([] { Pelnor::mirrorFrame(Pelnor::VideoFrameRef()); }), ":Error in 'get'");
}

}  // namespace
