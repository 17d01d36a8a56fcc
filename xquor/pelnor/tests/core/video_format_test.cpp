/*
 * Pins down how a picture format gets its depth, how it compares and prints, and what a new frame
 * holds. makeFormat finds the depth from the four-character code, and the other results build on
 * it: equality compares depths as well as sides and codes, and formatSize prints the depth before
 * the code. A code without a known depth gets 0 and no error, so a caller has to look for that
 * value itself.
 */
#include "pelnor/video_format.h"

#include <gtest/gtest.h>

#include "pelnor/video_frame.h"

namespace {

using Pelnor::fourcc;
using Pelnor::makeFormat;

TEST(VideoFormat, DepthTable) {
  struct Case {
    const char* code;
    int32_t bits;
  };
  const Case cases[] = {
      {"Y04 ", 4},  {"Y06 ", 6},  {"GREY", 8},  {"BA81", 8},  {"RGGB", 8},  {"YUV9", 9},  {"RG10", 10},
      {"YU12", 12}, {"YV12", 12}, {"NV21", 12}, {"Y41P", 12}, {"YUYV", 16}, {"YUY2", 16}, {"UYVY", 16},
      {"YUVP", 16}, {"BGRH", 18}, {"RGB3", 24}, {"BGR3", 24}, {"BGR4", 32}, {"ARGB", 32}, {"ABGR", 32},
      // Unknown codes, the other name of "YU12", a code in another case and
      // one without its trailing blank.
      {"I420", 0},  {"bgr4", 0},  {"Y16_", 0},  {"MJPG", 0},  {"JPEG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The first character goes into the lowest byte. Going through unsigned char keeps a character
    // of 0x80 or more from spreading its sign over the higher bytes.
    const uint32_t code = static_cast<uint32_t>(static_cast<unsigned char>(c.code[0])) |
                          static_cast<uint32_t>(static_cast<unsigned char>(c.code[1])) << 8 |
                          static_cast<uint32_t>(static_cast<unsigned char>(c.code[2])) << 16 |
                          static_cast<uint32_t>(static_cast<unsigned char>(c.code[3])) << 24;
    EXPECT_EQ(makeFormat(8, 8, code).bitsPerPixel, c.bits);
  }
  EXPECT_EQ(makeFormat(1, 1, fourcc("Y16 ")).bitsPerPixel, 16);
}

TEST(VideoFormat, EqualityTakesI420AndYu12AsOneCodeButComparesDepths) {
  Pelnor::VideoFormat i420_12 = makeFormat(320, 240, fourcc("I420"));
  // makeFormat gives I420 a depth of 0 and YU12 one of 12, so the two differ although their codes
  // count as one. They match once the depth is set by hand.
  i420_12.bitsPerPixel = 12;
  struct Case {
    const char* name;
    Pelnor::VideoFormat a, b;
    bool equal;
  };
  const Case cases[] = {
      {"I420 from the table has depth 0", makeFormat(320, 240, fourcc("I420")), makeFormat(320, 240, fourcc("YU12")),
       false},
      {"I420 at 12 bits equals YU12", i420_12, makeFormat(320, 240, fourcc("YU12")), true},
      {"YU12 equals I420 at 12 bits", makeFormat(320, 240, fourcc("YU12")), i420_12, true},
      {"another width", makeFormat(320, 240, fourcc("BGR4")), makeFormat(322, 240, fourcc("BGR4")), false},
      {"another height", makeFormat(320, 240, fourcc("BGR4")), makeFormat(320, 241, fourcc("BGR4")), false},
      {"another code of the same depth", makeFormat(320, 240, fourcc("BGR4")), makeFormat(320, 240, fourcc("RGB4")),
       false},
      {"YV12 is not YU12", makeFormat(320, 240, fourcc("YV12")), makeFormat(320, 240, fourcc("YU12")), false},
      {"the same", makeFormat(320, 240, fourcc("BGR4")), Pelnor::VideoFormat{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(VideoFormat, FormatSizeGivesDepthAndCode) {
  struct Case {
    Pelnor::VideoFormat format;
    const char* text;
  };
  Pelnor::VideoFormat negative;
  negative.bitsPerPixel = -1;
  const Case cases[] = {
      {Pelnor::VideoFormat{}, "32,877807426"},
      {makeFormat(320, 240, fourcc("RGB3")), "24,859981650"},
      {makeFormat(320, 240, fourcc("YU12")), "12,842093913"},
      {negative, "4294967295,877807426"},  // printed unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Pelnor::formatSize(c.format), c.text);
  }
  // From the lowest byte up the characters are 0x42, 0x47, 0x52 and 0x34, which makes 0x34524742 =
  // 877807426, the number after the comma in the texts above.
  EXPECT_EQ(fourcc("BGR4"), 877807426u);
  EXPECT_EQ(Pelnor::fourccText(877807426u), "BGR4");
}

// The default format describes a picture of 320 x 240 x 4 = 307200 bytes while the data is empty,
// so the format alone does not tell whether a frame holds a picture.
TEST(VideoFrame, ANewFrameIsEmptyWithTheDefaultFormat) {
  Pelnor::VideoFrameRef frame(new Pelnor::VideoFrame);
  EXPECT_TRUE(frame->data.empty());
  EXPECT_EQ(frame->format, makeFormat(320, 240, fourcc("BGR4")));
  EXPECT_EQ(frame->format.bitsPerPixel, 32);
  EXPECT_TRUE(frame->description.empty());
  EXPECT_EQ(frame->flags, 0u);
  EXPECT_EQ(frame->refc_count(), 1);
  EXPECT_EQ(Pelnor::frameBytes(*frame).length, 0u);
}

}  // namespace
