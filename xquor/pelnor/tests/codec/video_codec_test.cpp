/*
 * Checks the texts made for rates and codec info, the names the codec factories accept, and what
 * comes back when a codec cannot be made. A refusal is an empty result, not an exception, so the
 * tests look at the pointer first and then at the name of the codec made. A log_catcher set up
 * before the factory calls tells silent refusals from logged ones. No picture is encoded or
 * decoded here.
 */
#include "pelnor/video_codec.h"

#include <gtest/gtest.h>

#include "pelnor/jpeg_codec.h"
#include "pelnor/vpx_codec.h"
#include "testing/log_catcher.h"

namespace {

using Pelnor::fourcc;
using Pelnor::makeFormat;
using Pelnor::VideoCodec;

TEST(CodecTexts, RatesAndCodecInfo) {
  EXPECT_EQ(Pelnor::formatRate({160, 10}), "160/10");
  EXPECT_EQ(Pelnor::formatRate({70, -1}), "70/-1");
  // YU12 has 12 bits a pixel, and 842093913 is its four letters read as a little-endian number,
  // 0x32315559.
  EXPECT_EQ(Pelnor::formatCodecInfo({"vp8", makeFormat(320, 240, fourcc("YU12"))}), "vp8/320,240/12,842093913");
}

// The names the factories take, for encoders (VP8 on 320 x 240 "YU12",
// 160 kbit/s, a key frame every 10) and decoders (into "BGR4").
TEST(CodecFactory, Names) {
  struct Case {
    const char* name;
    const char* codec;  // the name of what is made, "" for nothing
  };
  // The start of the name decides and case counts: "vp8x" and "libjpegXYZ" are taken. After "vp8-"
  // or "jpeg-" the rest matters too, so "vp8-other" and "jpeg-x" make nothing, while
  // "libjpeg-normal" still does.
  const Case cases[] = {
      {"vp8", "vp8"},          {"vp8-libvpx", "vp8"},      {"vp8:libvpx", "vp8"},   {"vp8x", "vp8"},
      {"vp8-other", ""},       {"libjpeg", "jpeg"},        {"libjpeg-normal", "jpeg"}, {"libjpegXYZ", "jpeg"},
      {"jpeg", "jpeg"},        {"jpeg-libjpeg", "jpeg"},   {"jpeg-x", ""},          {"JPEG", ""},
      {"VP8", ""},             {"", ""},
  };
  vexa_testing::log_catcher lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoder =
        VideoCodec::createEncoder(c.name, makeFormat(320, 240, fourcc("YU12")), Pelnor::CodecParameters{160, 10}, false);
    // An empty result is compared as "", which lets one table serve both accepted and refused
    // names.
    EXPECT_EQ(encoder ? encoder->name : "", c.codec);
    const auto decoder = VideoCodec::createDecoder(c.name, Pelnor::VideoFormat{}, makeFormat(320, 240, fourcc("BGR4")), false);
    EXPECT_EQ(decoder ? decoder->name : "", c.codec);
    if (decoder) {
      // A decoder answers to the plain codec name, not to the longer name a factory takes: one
      // made as "vp8-libvpx" can decode "vp8" but denies "vp8-libvpx".
      EXPECT_TRUE(decoder->canDecode(c.codec));
      EXPECT_FALSE(decoder->canDecode("vp8-libvpx"));
      EXPECT_FALSE(decoder->canDecode(""));
    }
  }
  EXPECT_TRUE(lines.snapshot().empty()) << "nothing failed to construct";
}

TEST(CodecFactory, ConstructionFailuresGiveEmptyResults) {
  vexa_testing::log_catcher lines;
  struct Case {
    const char* name;
    Pelnor::VideoFormat format;
    Pelnor::CodecParameters parameters;
  };
  // Each case spoils one setting of a combination that works in the test above: the input format
  // in the first, the interval in the second.
  const Case encoders[] = {
      {"a BGR4 VP8 encoder", makeFormat(320, 240, fourcc("BGR4")), {160, 10}},
      {"a key-frame interval of 0", makeFormat(320, 240, fourcc("YU12")), {160, 0}},
  };
  for (const Case& c : encoders) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VideoCodec::createEncoder("vp8-libvpx", c.format, c.parameters, false));
  }
  EXPECT_TRUE(lines.snapshot().empty()) << "the encoder factory logs nothing";

  // The name is a good one here and only the target is refused, even YU12, which the encoder takes
  // as input.
  for (const char* code : {"YU12", "ARGB", "ABGR", "RGB3"}) {
    SCOPED_TRACE(code);
    const uint32_t value = fourcc({code[0], code[1], code[2], code[3], 0});
    EXPECT_FALSE(VideoCodec::createDecoder("vp8", {}, makeFormat(320, 240, value), false));
  }
  const std::vector<std::string> logged = lines.snapshot();
  // One line for each of the four codes. The encoder failures above share this catcher, so a line
  // from them would spoil the count.
  ASSERT_EQ(logged.size(), 4u);
  for (const std::string& line : logged) EXPECT_NE(line.find("Create"), std::string::npos) << line;
  for (const std::string& line : logged) EXPECT_NE(line.find("failed to create vp8 decoder"), std::string::npos) << line;
}

TEST(CodecFactory, EncoderInfoAndStoredSettings) {
  const auto encoder =
      VideoCodec::createEncoder("vp8-libvpx", makeFormat(320, 240, fourcc("YU12")), Pelnor::CodecParameters{160, 10}, false);
  ASSERT_TRUE(encoder);
  const Pelnor::CodecInfo info = encoder->info();
  EXPECT_EQ(info.name, "vp8");
  EXPECT_EQ(info.format, makeFormat(320, 240, fourcc("YU12")));
  EXPECT_EQ(Pelnor::formatCodecInfo(info), "vp8/320,240/12,842093913");
  encoder->setParameters({1000, 3});
  EXPECT_EQ(encoder->parameters.quality, 1000u);
  // Only the stored fields are read back, so this shows that the setters keep their values, not
  // that encoding follows them.
  encoder->setFormat(makeFormat(640, 480, fourcc("YU12")));
  EXPECT_EQ(encoder->format.width, 640);
}

}  // namespace
