/*
 * Checks the VP8 encoder, the decoder and the pixel writer on synthetic pictures, first alone and
 * then against command line tools. Numbered bars are drawn as BGR4, converted to planar 4:2:0 and
 * encoded; the packets go to our decoder or, through IVF files, to vpxdec, ffmpeg and ffprobe. The
 * pixel writer is compared byte for byte with a floating point formula, and its output on vpxdec's
 * planes then serves as the reference for whole decoded streams. The peer tests need those
 * programs to be found by the shell.
 */
#include "pelnor/vpx_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "codec/vp8_pixels.h"
#include "convert/wide.h"
#include "pelnor/pixels.h"
#include "support/media.h"
#include "testing/support.h"

namespace {

using namespace pelnor_testing;
using Pelnor::fourcc;
using Pelnor::makeFormat;

constexpr int k_w = 320, k_h = 240;

// The number drawn into the bars can be read back from decoded luma, which ties an output picture
// to its input. At the default size the result has 320 x 240 x 3 / 2 = 115200 bytes.
Pelnor::VideoFrameRef planar_bars(uint32_t number, int w = k_w, int h = k_h) {
  return Pelnor::convertFrame(frame_of(w, h, "BGR4", numbered_bars(number, w, h)), fourcc("YU12"));
}

Pelnor::VideoFrameRef encoded(Pelnor::VPX::VideoEncoder& encoder, const Pelnor::VideoFrameRef& input) {
  Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
  encoder.encode(input, out);
  return out;
}

TEST(Vp8Encoder, KeyFramesEveryIntervalAndEmptyInputsMoveTheCounterToTheNext) {
  // One encoder takes all 25 pictures, because the key frame interval is counted over the
  // encoder's life.
  Pelnor::VPX::VideoEncoder encoder("vp8", {160, 10}, makeFormat(k_w, k_h, fourcc("YU12")));
  std::vector<int> keys;
  for (int i = 0; i < 25; ++i) {
    const Pelnor::VideoFrameRef out = encoded(encoder, planar_bars(i));
    ASSERT_TRUE(out);
    if (out->flags & Pelnor::VideoFrame::k_key_frame) keys.push_back(i);
    // 842093913 is 0x32315559, the characters Y, U, 1, 2 read as a little-endian word, and 12 is
    // the bits per pixel, so the text spells out the size, depth and code of the encoder's format.
    EXPECT_EQ(out->description, "vp8/320,240/12,842093913");
    EXPECT_EQ(out->format, Pelnor::VideoFormat{}) << "the encoder leaves the output's format";
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));

  // Seven pictures bring the counter to 7. Each empty input then adds one until it reaches 10, the
  // next multiple of the interval, and the fourth leaves it there; going on to 11 would step over
  // the forced key frame.
  Pelnor::VPX::VideoEncoder counted("vp8", {160, 10}, makeFormat(k_w, k_h, fourcc("YU12")));
  for (int i = 0; i < 7; ++i) encoded(counted, planar_bars(i));
  std::vector<int32_t> counters;
  for (int i = 0; i < 4; ++i) {
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    counted.encode(Pelnor::VideoFrameRef(), out);
    EXPECT_FALSE(out) << "an empty input empties the output";
    counters.push_back(counted.frameCounter());
  }
  EXPECT_EQ(counters, (std::vector<int32_t>{8, 9, 10, 10}));
  // The next picture is the forced key frame at pts 10 x 1 000 000.
  const Pelnor::VideoFrameRef next = encoded(counted, planar_bars(10));
  EXPECT_TRUE(next->flags & Pelnor::VideoFrame::k_key_frame);
  EXPECT_EQ(counted.frameCounter(), 11);
}

TEST(Vp8Encoder, NegativeIntervalActsAsItsMagnitude) {
  Pelnor::VPX::VideoEncoder encoder("vp8", {160, -3}, makeFormat(k_w, k_h, fourcc("YU12")));
  std::vector<int> keys;
  for (int i = 0; i < 7; ++i)
    if (encoded(encoder, planar_bars(i))->flags & 1) keys.push_back(i);
  EXPECT_EQ(keys, (std::vector<int>{0, 3, 6}));
}

TEST(Vp8Encoder, InputFormats) {
  // The encoder looks at the depth as well as the code. makeFormat leaves I420 at 0 bits, so the
  // depth is set by hand for the case that must pass, and the same bytes with depth 0 must be
  // refused.
  Pelnor::VideoFormat i420_12 = makeFormat(k_w, k_h, fourcc("I420"));
  i420_12.bitsPerPixel = 12;
  const bytes planar = data_of(planar_bars(1));
  struct Case {
    const char* name;
    Pelnor::VideoFormat format;
    bytes data;
    bool accepted;
  };
  // The 176 x 144 picture carries its full 38016 bytes, so it is refused for its size and not for
  // its length. The last case is one byte short of 115200, which catches a length check that is
  // off by one.
  const Case cases[] = {
      {"YU12 at 12 bits", makeFormat(k_w, k_h, fourcc("YU12")), planar, true},
      {"I420 at 12 bits", i420_12, planar, true},
      {"I420 with the table's depth 0", makeFormat(k_w, k_h, fourcc("I420")), planar, false},
      {"BGR4", makeFormat(k_w, k_h, fourcc("BGR4")), bytes(k_w * k_h * 4), false},
      {"another size", makeFormat(176, 144, fourcc("YU12")), bytes(176 * 144 * 3 / 2), false},
      {"short data", makeFormat(k_w, k_h, fourcc("YU12")), bytes(planar.begin(), planar.end() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pelnor::VPX::VideoEncoder encoder("vp8", {160, 10}, makeFormat(k_w, k_h, fourcc("YU12")));
    const Pelnor::VideoFrameRef in = Pelnor::makeFrame(c.format, c.data.data(), c.data.size());
    const std::string text = vexa_testing::thrown_text_or_none([&] { encoded(encoder, in); });
    EXPECT_EQ(text, c.accepted ? "no exception" : "Input image in wrong format");
  }
  EXPECT_EQ(vexa_testing::thrown_text([] {
              Pelnor::VPX::VideoEncoder("vp8", {160, 10}, makeFormat(k_w, k_h, fourcc("BGR4")));
            }),
            "Unsupported output format for encoder! Only I420 or YV12 supported!");
}

// For (76, 84, 255) the sums are red 76 + 144.8 = 220.8, green 76 + 17.4 - 73.7 = 19.6 and blue 76
// - 89.4 = -13.4. They give 220, 19 and 0: fractions are cut off, not rounded, and negative sums
// become 0.
TEST(Vp8Decoder, PixelsFollowTheAnalogueFormulaExactly) {
  struct Case {
    uint8_t y, u, v;
    bytes bgr4, rgb4;
  };
  const Case cases[] = {
      {76, 84, 255, {0, 19, 220, 255}, {220, 19, 0, 255}},
      {16, 128, 128, {16, 16, 16, 255}, {16, 16, 16, 255}},
      {235, 16, 16, {7, 255, 107, 255}, {107, 255, 7, 255}},  // green clipped from 344
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.y));
    // A 2 x 2 picture with strides wider than its rows.
    uint8_t y_plane[2 * 8] = {c.y, c.y, 0, 0, 0, 0, 0, 0, c.y, c.y};
    uint8_t u_plane[4] = {c.u}, v_plane[4] = {c.v};
    vpx_image_t image{};
    image.fmt = VPX_IMG_FMT_I420;
    image.d_w = 2;
    image.d_h = 2;
    image.planes[0] = y_plane;
    image.planes[1] = u_plane;
    image.planes[2] = v_plane;
    // With a stride of 8 the luma samples sit at offsets 0, 1, 8 and 9. If the width were taken
    // for the stride, the second row would read the zeros between them.
    image.stride[0] = 8;
    image.stride[1] = image.stride[2] = 4;
    for (const bool bgr : {true, false}) {
      bytes out(16);
      Pelnor::VPX::writePixels(image, bgr, out.data());
      const bytes& pixel = bgr ? c.bgr4 : c.rgb4;
      for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes(out.begin() + i * 4, out.begin() + i * 4 + 4), pixel);
    }
  }
}

// The analogue formula in doubles, each sum truncated toward zero and
// clamped, as players of this stream have always shown it.
uint8_t formula_byte(double value) {
  // The cast comes before the clamp, so -0.4 is already 0 when it is compared.
  const int i = static_cast<int>(value);
  return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
}

// Every sample triple gives the formula's bytes: one picture per luma
// value, 256 x 256 pixels whose 2 x 2 blocks each carry one (u, v) pair.
TEST(Vp8Pixels, EverySampleTripleGivesTheFormulasBytes) {
  // The 512 x 512 luma samples lie over 256 x 256 chroma samples, with u fixed by the row and v by
  // the column. One picture so holds all 65536 chroma pairs, and 256 luma values make 16777216
  // triples.
  constexpr unsigned k_side = 512;
  std::vector<uint8_t> y_plane(k_side * k_side), u_plane(256 * 256), v_plane(256 * 256);
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      u_plane[u * 256 + v] = static_cast<uint8_t>(u);
      v_plane[u * 256 + v] = static_cast<uint8_t>(v);
    }
  }
  vpx_image_t image{};
  image.fmt = VPX_IMG_FMT_I420;
  image.d_w = image.d_h = k_side;
  image.planes[0] = y_plane.data();
  image.planes[1] = u_plane.data();
  image.planes[2] = v_plane.data();
  image.stride[0] = k_side;
  image.stride[1] = image.stride[2] = 256;
  std::vector<uint8_t> out(k_side * k_side * 4);
  size_t wrong = 0;
  for (int luma = 0; luma < 256; ++luma) {
    std::fill(y_plane.begin(), y_plane.end(), static_cast<uint8_t>(luma));
    Pelnor::VPX::writePixels(image, false, out.data());
    // Steps of 2 look at the top left pixel of each block. The other three have the same triple,
    // as luma is uniform here; the next test compares them too.
    for (unsigned row = 0; row < k_side; row += 2) {
      for (unsigned column = 0; column < k_side; column += 2) {
        const int u = row / 2, v = column / 2;
        const double Y = luma;
        const uint8_t expected[4] = {formula_byte(Y + 1.139837 * (v - 128)),
                                     formula_byte(Y - 0.394652 * (u - 128) - 0.580599 * (v - 128)),
                                     formula_byte(Y + 2.03211 * (u - 128)), 255};
        const uint8_t* got = &out[(row * k_side + column) * 4];
        wrong += !std::equal(expected, expected + 4, got);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Every pixel of pictures of odd and even sizes, on random planes with
// strides wider than their rows, in both layouts and both builds of the
// row loop: a chroma sample serves the 2 x 2 pixels it covers, and the
// last column and row of an odd picture share theirs with no neighbour.
TEST(Vp8Pixels, EveryPixelOfOddAndEvenPicturesGivesTheFormulasBytes) {
  struct Size {
    unsigned w, h;
  };
  const Size sizes[] = {{1, 1}, {2, 2}, {3, 1}, {1, 3}, {7, 5}, {33, 17}, {64, 2}, {321, 241}};
  // The fixed seed makes a failure repeatable. The unsigned product wraps at 32 bits by
  // definition, and bits 16 to 23 are taken because the low bits of such a generator repeat after
  // short periods.
  uint32_t seed = 7;
  auto next_byte = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (const bool wide : {true, false}) {
    Pelnor::wide::allow(wide);
    for (const Size& size : sizes) {
      // Rounding up gives the last column and row of an odd picture a chroma sample: 7 x 5 has 4 x
      // 3 of them, and its strides are 12 and 7 bytes.
      const unsigned cw = (size.w + 1) / 2, ch = (size.h + 1) / 2;
      const int y_stride = static_cast<int>(size.w) + 5, c_stride = static_cast<int>(cw) + 3;
      std::vector<uint8_t> y_plane(size_t(y_stride) * size.h), u_plane(size_t(c_stride) * ch),
          v_plane(size_t(c_stride) * ch);
      for (auto* plane : {&y_plane, &u_plane, &v_plane}) std::generate(plane->begin(), plane->end(), next_byte);
      vpx_image_t image{};
      image.fmt = VPX_IMG_FMT_I420;
      image.d_w = size.w;
      image.d_h = size.h;
      image.planes[0] = y_plane.data();
      image.planes[1] = u_plane.data();
      image.planes[2] = v_plane.data();
      image.stride[0] = y_stride;
      image.stride[1] = image.stride[2] = c_stride;
      for (const bool bgr : {true, false}) {
        SCOPED_TRACE(std::string(wide ? "wide " : "baseline ") + (bgr ? "BGR4 " : "RGB4 ") + std::to_string(size.w) +
                     "x" + std::to_string(size.h));
        // One byte past the picture shows a write beyond it.
        std::vector<uint8_t> out(size_t(size.w) * size.h * 4 + 1, 0xA5);
        Pelnor::VPX::writePixels(image, bgr, out.data());
        size_t wrong = 0;
        for (unsigned row = 0; row < size.h; ++row) {
          for (unsigned column = 0; column < size.w; ++column) {
            const double Y = y_plane[size_t(row) * y_stride + column];
            const int u = u_plane[size_t(row / 2) * c_stride + column / 2];
            const int v = v_plane[size_t(row / 2) * c_stride + column / 2];
            const uint8_t r = formula_byte(Y + 1.139837 * (v - 128));
            const uint8_t g = formula_byte(Y - 0.394652 * (u - 128) - 0.580599 * (v - 128));
            const uint8_t b = formula_byte(Y + 2.03211 * (u - 128));
            const uint8_t expected[4] = {bgr ? b : r, g, bgr ? r : b, 255};
            wrong += !std::equal(expected, expected + 4, &out[(size_t(row) * size.w + column) * 4]);
          }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(out.back(), 0xA5);
      }
    }
  }
  // The setting would outlast this test, and later tests would then run without the wide loop.
  Pelnor::wide::allow(true);
}

TEST(Vp8Decoder, DecodesOurKeyFrameIntoBgr4AndLeavesTheOutputOnEmptyInput) {
  Pelnor::VPX::VideoEncoder encoder("vp8", {1000, 10}, makeFormat(k_w, k_h, fourcc("YU12")));
  const Pelnor::VideoFrameRef key = encoded(encoder, planar_bars(5));
  Pelnor::VPX::VideoDecoder decoder(fourcc("BGR4"));
  Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
  decoder.decode(key, out);
  EXPECT_EQ(out->data.size(), 307200);
  EXPECT_EQ(out->format, makeFormat(k_w, k_h, fourcc("BGR4")));

  // A frame without data is no error for the decoder and does not clear the output. The encoder
  // differs: given an empty reference, it empties its output.
  Pelnor::VideoFrameRef untouched(new Pelnor::VideoFrame);
  untouched->data.append("keep", 4);
  decoder.decode(Pelnor::VideoFrameRef(new Pelnor::VideoFrame), untouched);
  EXPECT_EQ(untouched->data.to_string(), "keep");
}

TEST(Vp8Decoder, BadInputIsRefusedAndTheNextFrameDecodes) {
  // A key frame header announcing 5000 x 5000.
  bytes oversized = {0x50, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0x88, 0x13, 0x88, 0x13};
  // Sizes are stored low byte first: 0x88, 0x13 is 0x1388 = 5000, once for the width and once for
  // the height. The zeros give the header some data to stand in front of.
  oversized.resize(64, 0);
  bytes random(500);
  // The bytes are the same in each run. The first is 7, whose low bit marks an inter frame in VP8,
  // and the decoder has had no key frame to build on.
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 131 + 7);
  struct Case {
    const char* name;
    bytes data;
    const char* text_start;
  };
  const Case cases[] = {
      {"oversized key frame", oversized, "Failed to decode frame: picture larger than 4096 x 4096"},
      {"random bytes", random, "Failed to decode frame: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pelnor::VPX::VideoEncoder encoder("vp8", {1000, 10}, makeFormat(k_w, k_h, fourcc("YU12")));
    Pelnor::VPX::VideoDecoder decoder(fourcc("BGR4"));
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    const std::string text = vexa_testing::thrown_text(
        [&] { decoder.decode(Pelnor::makeFrame(Pelnor::VideoFormat{}, c.data.data(), c.data.size()), out); });
    // rfind from position 0 can match at the start only, so this is a prefix test; what follows
    // the prefix for the random bytes is left open.
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
    // The decoder that has just thrown is used again. The first packet of a new encoder is a key
    // frame, which needs no earlier picture.
    decoder.decode(encoded(encoder, planar_bars(1)), out);
    EXPECT_EQ(out->data.size(), 307200);
  }
}

// 30 pictures of numbered bars at 1000 kbit/s, a key frame every 10, into
// an IVF file: vpxdec and ffmpeg's own VP8 decoder give the same planes,
// close to the source, with the key frames and numbers where they belong.
class Vp8Peers : public ::testing::Test {
protected:
  struct run {
    std::string ivf;
    std::vector<bytes> sources;  // I420
  };
  run encode_run(uint32_t kbits, const std::string& name) {
    run r;
    r.ivf = folder_.file(name + ".ivf");
    Pelnor::VPX::VideoEncoder encoder("vp8", {kbits, 10}, makeFormat(k_w, k_h, fourcc("YU12")));
    std::vector<ivf_frame> frames;
    for (uint32_t i = 0; i < 30; ++i) {
      const Pelnor::VideoFrameRef in = planar_bars(i);
      r.sources.push_back(data_of(in));
      const Pelnor::VideoFrameRef out = encoded(encoder, in);
      EXPECT_FALSE(out->data.empty()) << i;
      // Timestamps rise by 1000000 a picture in units of 1 / 10000000 s, which makes ten pictures
      // per second.
      frames.push_back({data_of(out), uint64_t(i) * 1000000});
    }
    write_file(r.ivf, ivf_file(k_w, k_h, 10000000, 1, frames));
    return r;
  }
  vexa_testing::temp_folder folder_;
};

TEST_F(Vp8Peers, VpxdecAndFfmpegAgreeOnOurStream) {
  const size_t picture = k_w * k_h * 3 / 2;
  for (const uint32_t kbits : {1000u, 160u}) {
    SCOPED_TRACE(kbits);
    const run r = encode_run(kbits, "bars" + std::to_string(kbits));
    const bytes vpxdec = command_output("vpxdec --i420 -o - '" + r.ivf + "' 2>/dev/null");
    const bytes ffmpeg =
        command_output("ffmpeg -nostdin -v error -c:v vp8 -i '" + r.ivf + "' -f rawvideo -pix_fmt yuv420p -");
    // An assertion, since the loop below reads picture i at offset i x 115200 and would run past
    // the end of a short output.
    ASSERT_EQ(vpxdec.size(), picture * 30);
    EXPECT_EQ(vpxdec, ffmpeg) << "the two decoders agree";
    // At 160 kbit/s only the agreement of the decoders is asked. Closeness to the source, readable
    // numbers and key frame positions are asked at 1000.
    if (kbits != 1000) continue;
    for (size_t i = 0; i < 30; ++i) {
      SCOPED_TRACE(i);
      const uint8_t* decoded = vpxdec.data() + i * picture;
      EXPECT_GT(psnr(decoded, r.sources[i].data(), picture), 30.0);
      EXPECT_EQ(read_number(decoded, k_w), i);
    }
    // ffprobe prints a line for each frame, starting with 1 for a key frame. The loop below counts
    // the other lines too, so n is the picture's number.
    const bytes keys = command_output("ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 '" +
                                      r.ivf + "'");
    std::vector<int> key_frames;
    std::istringstream lines(std::string(keys.begin(), keys.end()));
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n)
      if (line.rfind("1", 0) == 0) key_frames.push_back(n);
    EXPECT_EQ(key_frames, (std::vector<int>{0, 10, 20}));
  }
}

// Streams of vpxenc and of ffmpeg's libvpx: our decoder's pixels are those
// of the rule on vpxdec's planes but for post-processing.
TEST_F(Vp8Peers, OurDecoderTakesStreamsOfOtherEncoders) {
  const std::string raw = folder_.file("source.yuv");
  write_file(raw, command_output("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 10 "
                                 "-pix_fmt yuv420p -f rawvideo -"));
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"vpxenc --rt", "vpxenc --codec=vp8 --rt --ivf --i420 -w 320 -h 240 --fps=10/1 --target-bitrate=1000 -q -o '" +
                          folder_.file("vpxenc.ivf") + "' '" + raw + "' 2>/dev/null"},
      {"ffmpeg libvpx", "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -r 10 -i '" + raw +
                            "' -c:v libvpx -b:v 1M -f ivf '" + folder_.file("ffmpeg.ivf") + "'"},
  };
  const char* files[] = {"vpxenc.ivf", "ffmpeg.ivf"};
  const size_t picture = k_w * k_h * 3 / 2;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(cases[k].name);
    // The stream goes to a file, so the returned output is not used; a command that fails shows in
    // the frame count below.
    command_output(cases[k].command);
    const std::string ivf = folder_.file(files[k]);
    const std::vector<ivf_frame> frames = ivf_frames(read_file(ivf));
    ASSERT_EQ(frames.size(), 10u);
    const bytes planes = command_output("vpxdec --i420 -o - '" + ivf + "' 2>/dev/null");
    ASSERT_EQ(planes.size(), picture * 10);
    // One decoder takes the whole stream in order, because inter frames are built on the pictures
    // decoded before them.
    Pelnor::VPX::VideoDecoder decoder(fourcc("BGR4"));
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
      decoder.decode(Pelnor::makeFrame(Pelnor::VideoFormat{}, frames[i].data.data(), frames[i].data.size()), out);
      ASSERT_EQ(out->data.size(), k_w * k_h * 4);
      vpx_image_t image{};
      image.d_w = k_w;
      image.d_h = k_h;
      // vpx_image_t holds non-const plane pointers, hence the cast. The planes follow each other
      // without padding: 76800 bytes of Y, 19200 of U and 19200 of V.
      image.planes[0] = const_cast<uint8_t*>(planes.data() + i * picture);
      image.planes[1] = image.planes[0] + k_w * k_h;
      image.planes[2] = image.planes[1] + k_w * k_h / 4;
      image.stride[0] = k_w;
      image.stride[1] = image.stride[2] = k_w / 2;
      bytes expected(k_w * k_h * 4);
      Pelnor::VPX::writePixels(image, true, expected.data());
      // A bound in place of equality leaves room for post-processing, which vpxdec's planes do not
      // have.
      EXPECT_GE(psnr(data_of(out).data(), expected.data(), expected.size()), 35.0);
    }
  }
}

}  // namespace
