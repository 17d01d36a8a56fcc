/*
 * Pins down convertFrame between packed RGB, packed 4:2:2, NV21, Bayer and planar 4:2:0 pictures.
 * A table of tiny pictures fixes exact bytes and the conversions that must give an empty result.
 * Larger pictures from ffmpeg are compared with libyuv within a tolerance, and noise is compared
 * exactly with a plain restatement of the RGB to YUV rule. Two switches reach into the
 * conversions: a flag that opens some RGB4 targets, and the choice between wide and baseline
 * loops, which the test that changes it sets back at its end.
 */
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <optional>

#include "convert/wide.h"
#include "pelnor/pixels.h"
#include "support/media.h"
#include "testing/flag_switch.h"

namespace {

using namespace pelnor_testing;
using Pelnor::convertFrame;
using Pelnor::fourcc;

// With this flag off, RGB3 to RGB4 and YU12 to RGB4 give an empty result. It does not open the
// rest: RGB4 to RGB3 and BGR3 to RGB4 stay empty with it on.
constexpr const char* k_rgba_flag = "2021-02-09 LIB-1161 pelnor add missing rgba conversion functions";

bytes repeat(std::initializer_list<uint8_t> pixel, size_t times) {
  bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), pixel);
  return out;
}

TEST(ConvertFrame, EdgeCases) {
  struct Case {
    const char* name;
    int w, h;
    const char* from;
    bytes data;
    const char* to;
    std::optional<bytes> expected;  // nullopt: an empty result
    bool rgba_flag = false;
  };
  // In the YUYV case the chroma of the two rows is averaged and cut: U (100 + 50) >> 1 = 75, V
  // (200 + 101) >> 1 = 150. YUV to RGB does not stretch luma, so grey 128 stays 128, and white
  // sent from BGR4 through 4:2:0 comes back as 235. In the 3 x 1 YU12 case each chroma plane has
  // two samples; the third pixel takes the second ones, 90 and 240, and becomes 250, 13, 5.
  const Case cases[] = {
      {"white RGB3 gives Y 235, U = V = 128", 2, 2, "RGB3", repeat({255, 255, 255}, 4), "YU12",
       bytes{235, 235, 235, 235, 128, 128}},
      {"black RGB3 gives Y 16", 2, 2, "RGB3", repeat({0, 0, 0}, 4), "I420", bytes{16, 16, 16, 16, 128, 128}},
      {"YUV 128,128,128 is grey 128", 2, 2, "YU12", bytes{128, 128, 128, 128, 128, 128}, "RGB3",
       repeat({128, 128, 128}, 4)},
      {"YUV 82,90,240 gives 250,13,5", 2, 2, "YU12", bytes{82, 82, 82, 82, 90, 240}, "RGB3",
       repeat({250, 13, 5}, 4)},
      {"the same into BGR4 with alpha 255", 2, 2, "YU12", bytes{82, 82, 82, 82, 90, 240}, "BGR4",
       repeat({5, 13, 250, 255}, 4)},
      {"YV12 takes V from its first chroma plane", 2, 2, "YV12", bytes{82, 82, 82, 82, 240, 90}, "BGR3",
       repeat({5, 13, 250}, 4)},
      {"YU12 to YV12 swaps the chroma planes", 2, 2, "YU12", bytes{1, 2, 3, 4, 5, 6}, "YV12", bytes{1, 2, 3, 4, 6, 5}},
      {"NV21 de-interleaves V, U", 2, 2, "NV21", bytes{1, 2, 3, 4, 9, 8}, "I420", bytes{1, 2, 3, 4, 8, 9}},
      {"YUYV rows are averaged into 4:2:0", 2, 2, "YUYV", bytes{10, 100, 20, 200, 30, 50, 40, 101}, "YU12",
       bytes{10, 20, 30, 40, 75, 150}},
      {"UYVY places", 2, 2, "UYVY", bytes{100, 10, 200, 20, 50, 30, 101, 40}, "YU12", bytes{10, 20, 30, 40, 75, 150}},
      {"RGB3 to BGR3 exchanges R and B", 1, 2, "RGB3", bytes{1, 2, 3, 4, 5, 6}, "BGR3", bytes{3, 2, 1, 6, 5, 4}},
      {"BGR3 widens to BGR4", 1, 1, "BGR3", bytes{1, 2, 3}, "BGR4", bytes{1, 2, 3, 255}},
      {"RGB3 widens to RGB4 with the flag on", 1, 1, "RGB3", bytes{1, 2, 3}, "RGB4", bytes{1, 2, 3, 255}, true},
      {"RGB3 to RGB4 with the flag off", 1, 1, "RGB3", bytes{1, 2, 3}, "RGB4", std::nullopt},
      {"BGR4 to BGR3 is not offered", 2, 2, "BGR4", bytes(16, 9), "BGR3", std::nullopt},
      {"RGB4 to RGB3 is not offered", 2, 2, "RGB4", bytes(16, 9), "RGB3", std::nullopt, true},
      {"BGR3 to RGB4 is not offered", 2, 2, "BGR3", bytes(12, 9), "RGB4", std::nullopt, true},
      {"YU12 to RGB4 while the flag is off", 2, 2, "YU12", bytes(6, 128), "RGB4", std::nullopt},
      {"YU12 to RGB4 while the flag is on", 2, 2, "YU12", bytes(6, 128), "RGB4", repeat({128, 128, 128, 255}, 4),
       true},
      {"BGR4 to RGB3 passes through 4:2:0", 2, 2, "BGR4", repeat({255, 255, 255, 0}, 4), "RGB3",
       repeat({235, 235, 235}, 4)},
      {"NV21 to YV12 is not offered", 2, 2, "NV21", bytes(6, 1), "YV12", std::nullopt},
      {"an unknown code", 2, 2, "GREY", bytes(4, 1), "YU12", std::nullopt},
      {"an unknown target", 2, 2, "RGB3", bytes(12, 1), "NV12", std::nullopt},
      // Odd sizes: chroma planes of ((w + 1) / 2) x ((h + 1) / 2).
      {"3 x 1 white RGB3", 3, 1, "RGB3", repeat({255, 255, 255}, 3), "YU12", bytes{235, 235, 235, 128, 128, 128, 128}},
      {"3 x 1 YU12 to RGB3 reads the last chroma sample", 3, 1, "YU12", bytes{82, 82, 82, 128, 90, 128, 240}, "RGB3",
       bytes{82, 82, 82, 82, 82, 82, 250, 13, 5}},
      {"3 x 1 YUYV: two groups, the last half used", 3, 1, "YUYV", bytes{1, 128, 2, 128, 3, 128, 9, 128}, "YU12",
       bytes{1, 2, 3, 128, 128, 128, 128}},
      // Short data and sizes of 0 give an empty result, never a read past
      // the end.
      {"short RGB3", 2, 2, "RGB3", bytes(11, 1), "YU12", std::nullopt},
      {"short YU12", 2, 2, "YU12", bytes(5, 1), "BGR4", std::nullopt},
      {"short YUYV", 2, 2, "YUYV", bytes(7, 1), "YU12", std::nullopt},
      {"short NV21", 4, 2, "NV21", bytes(11, 1), "I420", std::nullopt},
      {"short Bayer", 2, 2, "BA81", bytes(3, 1), "BGR3", std::nullopt},
      {"a width of 0", 0, 2, "RGB3", bytes(12, 1), "YU12", std::nullopt},
      {"a negative height", 2, -2, "RGB3", bytes(12, 1), "YU12", std::nullopt},
      {"Bayer narrower than 2", 1, 4, "BA81", bytes(4, 1), "BGR3", std::nullopt},
      {"Bayer lower than 2", 4, 1, "RGGB", bytes(4, 1), "YU12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so that the setting of one case does not decide the next.
    vexa_testing::flag_switch flag(k_rgba_flag, c.rgba_flag);
    const Pelnor::VideoFrameRef in = frame_of(c.w, c.h, c.from, c.data);
    // c.to is a pointer, so the code is passed as five characters, the form a literal has with its
    // closing zero.
    const uint32_t target = fourcc({c.to[0], c.to[1], c.to[2], c.to[3], 0});
    const Pelnor::VideoFrameRef out = convertFrame(in, target);
    if (!c.expected) {
      EXPECT_FALSE(out);
      continue;
    }
    // Asserted because the lines below read through out; a failure here also ends the cases that
    // follow.
    ASSERT_TRUE(out);
    EXPECT_NE(out.raw(), in.raw());
    EXPECT_EQ(out->format, Pelnor::makeFormat(c.w, c.h, target));
    EXPECT_EQ(data_of(out), *c.expected);
  }
}

TEST(ConvertFrame, SameCodeOrTheOtherPlanarNameGivesTheInputItself) {
  const Pelnor::VideoFrameRef yu12 = frame_of(2, 2, "YU12", bytes(6, 1));
  EXPECT_EQ(convertFrame(yu12, fourcc("YU12")).raw(), yu12.raw());
  // YU12 and I420 name the same plane order, so no new frame is made and the input keeps its code.
  // A caller who asks for I420 can get a frame labelled YU12 and has to accept either name.
  const Pelnor::VideoFrameRef as_i420 = convertFrame(yu12, fourcc("I420"));
  EXPECT_EQ(as_i420.raw(), yu12.raw());
  EXPECT_EQ(as_i420->format.fourcc, fourcc("YU12"));
  const Pelnor::VideoFrameRef bgr4 = frame_of(2, 2, "BGR4", bytes(16, 1));
  EXPECT_EQ(convertFrame(bgr4, fourcc("BGR4")).raw(), bgr4.raw());
  EXPECT_FALSE(convertFrame(Pelnor::VideoFrameRef(), fourcc("YU12")));
}

TEST(ConvertFrame, YvyuAndYuyvWithSwappedChromaGiveOnePlanarPicture) {
  const bytes picture = lavfi_picture(lavfi_of(k_sources[0], 64, 48), 64, 48, "yuyv422");
  bytes swapped = picture;
  // Each group of 4 bytes holds Y, U, Y, V, and exchanging bytes 1 and 3 makes it Y, V, Y, U. The
  // bound on i + 3 leaves an incomplete last group alone.
  for (size_t i = 0; i + 3 < swapped.size(); i += 4) std::swap(swapped[i + 1], swapped[i + 3]);
  EXPECT_EQ(data_of(convertFrame(frame_of(64, 48, "YUYV", picture), fourcc("YU12"))),
            data_of(convertFrame(frame_of(64, 48, "YVYU", swapped), fourcc("YU12"))));
  EXPECT_EQ(data_of(convertFrame(frame_of(64, 48, "YUY2", picture), fourcc("YU12"))),
            data_of(convertFrame(frame_of(64, 48, "YUYV", picture), fourcc("YU12"))));
}

// The three planes of an I420 picture, each within 2 of libyuv's.
void expect_planes_near(const bytes& ours, const bytes& theirs, int w, int h) {
  // The sizes are asserted first because the comparisons step through both buffers by offsets. A
  // failed ASSERT leaves this helper only, so the calling test goes on.
  const size_t y = size_t(w) * h, c = size_t((w + 1) / 2) * ((h + 1) / 2);
  ASSERT_EQ(ours.size(), y + 2 * c);
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_LE(max_difference(ours.data(), theirs.data(), y), 2) << "Y";
  EXPECT_LE(max_difference(ours.data() + y, theirs.data() + y, c), 2) << "U";
  EXPECT_LE(max_difference(ours.data() + y + c, theirs.data() + y + c, c), 2) << "V";
}

// The planes share one buffer in the order Y, U, V, so it can be compared whole with our output.
// y, u and v point into all: a copy of the object would still point into the first one's buffer,
// so the tests use it in place.
struct i420_planes {
  bytes all;
  uint8_t *y, *u, *v;
  int cw;
  i420_planes(int w, int h) : all(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2)) {
    cw = (w + 1) / 2;
    y = all.data();
    u = y + size_t(w) * h;
    v = u + size_t(cw) * ((h + 1) / 2);
  }
};

TEST(ConvertFrame, RgbToPlanarAgreesWithLibyuv) {
  struct Sizes {
    int w, h;
  };
  const Sizes sizes[] = {{64, 48}, {33, 17}, {2, 3}};
  struct Kind {
    const char* code;
    const char* pix_fmt;
    int bytes_per_pixel;
    int (*peer)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
  };
  // libyuv names ARGB, ABGR and RGB24 after little-endian words, so in memory ARGB is B, G, R, A
  // and RGB24 is B, G, R, while RAW is R, G, B. Pairing the codes by the look of their names would
  // exchange red and blue.
  const Kind kinds[] = {
      {"RGB3", "rgb24", 3, libyuv::RAWToI420},
      {"BGR3", "bgr24", 3, libyuv::RGB24ToI420},
      {"BGR4", "bgra", 4, libyuv::ARGBToI420},
      {"RGB4", "rgba", 4, libyuv::ABGRToI420},
  };
  for (const named_source& source : k_sources) {
    for (const Sizes& s : sizes) {
      const std::string lavfi = lavfi_of(source, s.w, s.h);
      for (const Kind& k : kinds) {
        SCOPED_TRACE(std::string(source.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " " + k.code);
        const bytes picture = lavfi_picture(lavfi, s.w, s.h, k.pix_fmt);
        ASSERT_EQ(picture.size(), size_t(s.w) * s.h * k.bytes_per_pixel);
        i420_planes peer(s.w, s.h);
        ASSERT_EQ(k.peer(picture.data(), s.w * k.bytes_per_pixel, peer.y, s.w, peer.u, peer.cw, peer.v, peer.cw, s.w,
                         s.h),
                  0);
        const Pelnor::VideoFrameRef ours = convertFrame(frame_of(s.w, s.h, k.code, picture), fourcc("I420"));
        ASSERT_TRUE(ours);
        expect_planes_near(data_of(ours), peer.all, s.w, s.h);
      }
    }
  }
}

// The RGB to YUV rule pixel by pixel, a block on an odd edge taking its
// last column or row twice: the fast loops must give these bytes exactly.
bytes rgb_to_i420_rule(const bytes& in, int w, int h, int n, int r, int g, int b) {
  auto at = [&](int x, int y, int c) { return int(in[(size_t(y) * w + x) * n + c]); };
  bytes y_plane, u_plane, v_plane;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      y_plane.push_back(uint8_t((8453 * at(x, y, r) + 16594 * at(x, y, g) + 3223 * at(x, y, b) + 524288) >> 15));
  auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
  for (int by = 0; by < h; by += 2) {
    const int y1 = std::min(by + 1, h - 1);
    for (int bx = 0; bx < w; bx += 2) {
      // With w = 3 the block at bx = 2 gets x1 = 2, so its column counts twice and the sum still
      // has four terms to divide by 4.
      const int x1 = std::min(bx + 1, w - 1);
      // The mean is cut, not rounded, and taken before the weights are applied. Converting each
      // pixel first and averaging afterwards can give other bytes.
      auto mean = [&](int c) { return (at(bx, by, c) + at(x1, by, c) + at(bx, y1, c) + at(x1, y1, c)) >> 2; };
      const int R = mean(r), G = mean(g), B = mean(b);
      // Each row of chroma weights adds up to 0, so a grey block gives 4210688 >> 15 = 128. The
      // constant is (128 << 15) + 16384, whose second part rounds to nearest, where the luma line
      // cuts.
      u_plane.push_back(clamp((-4878 * R - 9578 * G + 14456 * B + 4210688) >> 15));
      v_plane.push_back(clamp((14456 * R - 12105 * G - 2351 * B + 4210688) >> 15));
    }
  }
  y_plane.insert(y_plane.end(), u_plane.begin(), u_plane.end());
  y_plane.insert(y_plane.end(), v_plane.begin(), v_plane.end());
  return y_plane;
}

TEST(ConvertFrame, RgbToPlanarGivesTheBytesOfTheRule) {
  struct Kind {
    const char* code;
    int n, r, g, b;
  };
  const Kind kinds[] = {{"RGB3", 3, 0, 1, 2}, {"BGR3", 3, 2, 1, 0}, {"RGB4", 4, 0, 1, 2}, {"BGR4", 4, 2, 1, 0}};
  // The small and odd sizes leave a loop that takes several pixels at once with a remainder, or
  // with nothing but a remainder.
  const std::pair<int, int> sizes[] = {{1280, 720}, {33, 17}, {2, 3}, {7, 1}, {1, 1}};
  vexa_testing::flag_switch flag(k_rgba_flag, true);
  // Both builds of the loops, where the processor has the wide one.
  for (const bool wide : {true, false}) {
    Pelnor::wide::allow(wide);
    for (const Kind& k : kinds) {
      for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::string(wide ? "wide " : "baseline ") + k.code + " " + std::to_string(w) + "x" +
                     std::to_string(h));
        // The seed depends on the width and the pixel size alone, so both builds of the loops get
        // the same noise.
        const bytes picture = noise(size_t(w) * h * k.n, uint32_t(w + k.n));
        EXPECT_EQ(data_of(convertFrame(frame_of(w, h, k.code, picture), fourcc("I420"))),
                  rgb_to_i420_rule(picture, w, h, k.n, k.r, k.g, k.b));
      }
    }
  }
  // Left at false, the setting would keep later tests off the wide loops.
  Pelnor::wide::allow(true);
}

// Packed 4:2:2 and NV21 pictures as ffmpeg writes them (even sizes) and as
// libyuv makes them from planes (odd sizes, whole pixel pairs per row).
TEST(ConvertFrame, YuvToPlanarAgreesWithLibyuv) {
  struct Kind {
    const char* code;
    const char* pix_fmt;
  };
  const Kind kinds[] = {{"YUYV", "yuyv422"}, {"UYVY", "uyvy422"}, {"NV21", "nv21"}};
  for (const named_source& source : k_sources) {
    for (const Kind& k : kinds) {
      for (const bool odd : {false, true}) {
        const int w = odd ? 33 : 64, h = odd ? 17 : 48;
        SCOPED_TRACE(std::string(source.name) + " " + k.code + (odd ? " odd" : " even"));
        bytes picture;
        if (!odd) {
          picture = lavfi_picture(lavfi_of(source, w, h), w, h, k.pix_fmt);
        } else {
          // The picture is made at 34 x 18, whose chroma planes are 17 x 9, the same as those of
          // 33 x 17. Cutting therefore takes a column and a row from the luma only.
          bytes planar = lavfi_picture(lavfi_of(source, w + 1, h + 1), w + 1, h + 1, "yuv420p");
          // The odd picture's planes, cut from the next even size.
          i420_planes cut(w, h);
          const int cw = cut.cw, ch = (h + 1) / 2, sw = w + 1, scw = (w + 2) / 2;
          for (int y = 0; y < h; ++y) std::copy_n(planar.data() + y * sw, w, cut.y + y * w);
          const uint8_t* su = planar.data() + sw * (h + 1);
          const uint8_t* sv = su + scw * ((h + 2) / 2);
          for (int y = 0; y < ch; ++y) {
            std::copy_n(su + y * scw, cw, cut.u + y * cw);
            std::copy_n(sv + y * scw, cw, cut.v + y * cw);
          }
          if (k.code == std::string("NV21")) {
            // An interleaved chroma row takes 17 x 2 = 34 bytes, one more than the 33 of a luma
            // row, so the chroma stride is cw * 2 and not w. In all that is 561 + 306 = 867 bytes.
            picture.resize(size_t(w) * h + 2 * size_t(cw) * ch);
            libyuv::I420ToNV21(cut.y, w, cut.u, cw, cut.v, cw, picture.data(), w, picture.data() + w * h, cw * 2, w,
                               h);
          } else {
            // A packed row holds whole groups of 4 bytes for 2 pixels: 33 pixels take 17 groups,
            // which is 68 bytes and not 66.
            picture.resize(size_t(cw) * 4 * h);
            auto to_packed = k.code == std::string("YUYV") ? libyuv::I420ToYUY2 : libyuv::I420ToUYVY;
            to_packed(cut.y, w, cut.u, cw, cut.v, cw, picture.data(), cw * 4, w, h);
          }
        }
        i420_planes peer(w, h);
        int status;
        if (k.code == std::string("NV21")) {
          status = libyuv::NV21ToI420(picture.data(), w, picture.data() + w * h, peer.cw * 2, peer.y, w, peer.u,
                                      peer.cw, peer.v, peer.cw, w, h);
        } else {
          auto from_packed = k.code == std::string("YUYV") ? libyuv::YUY2ToI420 : libyuv::UYVYToI420;
          status = from_packed(picture.data(), peer.cw * 4, peer.y, w, peer.u, peer.cw, peer.v, peer.cw, w, h);
        }
        ASSERT_EQ(status, 0);
        const Pelnor::VideoFrameRef ours = convertFrame(frame_of(w, h, k.code, picture), fourcc("YU12"));
        ASSERT_TRUE(ours);
        expect_planes_near(data_of(ours), peer.all, w, h);
      }
    }
  }
}

// ffmpeg's planar pictures: I420 converts to YV12 and back unchanged, and
// the YV12 picture (its chroma planes swapped) decodes to the same pixels.
TEST(ConvertFrame, PlanarFixturesOfFfmpegRoundTrip) {
  const bytes i420 = lavfi_picture(lavfi_of(k_sources[1], 64, 48), 64, 48, "yuv420p");
  const Pelnor::VideoFrameRef yv12 = convertFrame(frame_of(64, 48, "I420", i420), fourcc("YV12"));
  ASSERT_TRUE(yv12);
  // The chroma planes just change places, so the way back must return each byte.
  EXPECT_EQ(data_of(convertFrame(yv12, fourcc("I420"))), i420);
  // The round trip alone would also pass if neither step swapped the planes. The pixels would then
  // differ here, with U and V exchanged.
  EXPECT_EQ(data_of(convertFrame(yv12, fourcc("BGR4"))),
            data_of(convertFrame(frame_of(64, 48, "I420", i420), fourcc("BGR4"))));
}

}  // namespace
