#include "pelnor/jpeg_codec.h"

#include <gtest/gtest.h>

#include "pelnor/pixels.h"
#include "support/media.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using namespace pelnor_testing;
using Pelnor::fourcc;
using Pelnor::makeFormat;

constexpr const char* k_decode_error = "/pelnor/libjpeg_codec/decode:Error decoding frame";

Pelnor::VideoFrameRef encode(Pelnor::JPEG::VideoEncoder& encoder, const Pelnor::VideoFrameRef& in) {
  Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
  encoder.encode(in, out);
  return out;
}

Pelnor::VideoFrameRef picture_of(int w, int h, const char* code, const char* pix_fmt, int source = 1) {
  return frame_of(w, h, code, lavfi_picture(lavfi_of(k_sources[source], w, h), w, h, pix_fmt));
}

// A JPEG file made by cjpeg from a picture of ffmpeg's.
bytes cjpeg_picture(vexa_testing::temp_folder& folder, int w, int h, const std::string& options = "") {
  const std::string ppm = folder.file("in.ppm");
  write_file(ppm, command_output("ffmpeg -nostdin -v error -f lavfi -i '" + lavfi_of(k_sources[0], w, h) +
                                 "' -frames:v 1 -f image2pipe -vcodec ppm -"));
  return command_output("cjpeg -quality 80 " + options + " '" + ppm + "'");
}

// The picture with its Huffman table segments left out, as camera MJPG
// frames often come.
bytes without_huffman_tables(const bytes& jpeg) {
  bytes cut(jpeg.begin(), jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (jpeg[at + 1] != 0xC4) cut.insert(cut.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
    at += 2 + length;
  }
  cut.insert(cut.end(), jpeg.begin() + at, jpeg.end());
  return cut;
}

TEST(JpegEncoder, OnePicturePerSnapshotIntervalOnTheWholeSecondClock) {
  struct Case {
    int32_t interval;
    const char* text;
    int seconds;
  };
  const Case cases[] = {
      {1, "jpeg/320,240/24,859981650/70/-1", 1},
      {0, "jpeg/320,240/24,859981650/70/-1", 1},
      {-1, "jpeg/320,240/24,859981650/70/-1", 1},
      {5, "jpeg/320,240/24,859981650/70/-5", 5},
  };
  const Pelnor::VideoFrameRef in = picture_of(320, 240, "RGB3", "rgb24");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    vexa_testing::manual_clock clock;
    // Past the first seconds of the clock (the last snapshot starts at 0)
    // and on a whole second, so that the steps below cross seconds where
    // the test says.
    clock.advance(10000 + 1000 - clock.now() % 1000);
    Pelnor::JPEG::VideoEncoder encoder({70, c.interval}, false);
    EXPECT_EQ(encoder.parameters.interval, c.seconds == 5 ? -5 : -1);
    std::vector<bool> sent;
    for (int step = 0; step <= 2 * c.seconds; ++step) {
      for (int within = 0; within < 2; ++within) {
        const Pelnor::VideoFrameRef out = encode(encoder, in);
        EXPECT_EQ(out->description, c.text);
        EXPECT_EQ(out->format, makeFormat(320, 240, fourcc("RGB3")));
        sent.push_back(!out->data.empty());
        clock.advance(400);
      }
      clock.advance(200);
    }
    // One picture at the start and one each time the interval has passed.
    std::vector<bool> expected(sent.size(), false);
    for (int s = 0; s <= 2 * c.seconds; s += c.seconds) expected[size_t(s) * 2] = true;
    EXPECT_EQ(sent, expected);
  }
}

TEST(JpegEncoder, PicturesDecodeInDjpegAndFfmpeg) {
  vexa_testing::temp_folder folder;
  vexa_testing::manual_clock clock;
  clock.advance(10000);
  Pelnor::JPEG::VideoEncoder encoder({70, 1}, false);
  const Pelnor::VideoFrameRef big = picture_of(640, 480, "BGR4", "bgra", 0);
  const Pelnor::VideoFrameRef out = encode(encoder, big);
  ASSERT_FALSE(out->data.empty());
  EXPECT_EQ(out->format, makeFormat(320, 240, fourcc("RGB3")));
  const std::string path = folder.file("snapshot.jpg");
  write_file(path, data_of(out));
  const bytes djpeg = command_output("djpeg -pnm '" + path + "'");
  const std::string header(djpeg.begin(), djpeg.begin() + 15);
  EXPECT_EQ(header.rfind("P6\n320 240\n255\n", 0), 0u) << header;
  const bytes ffmpeg =
      command_output("ffmpeg -nostdin -v error -c:v mjpeg -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(ffmpeg.size(), 320u * 240 * 3);
  // The picture is the source scaled down, through 4:2:0 and JPEG.
  const Pelnor::VideoFrameRef reference =
      Pelnor::scaleFrame(Pelnor::convertFrame(big, fourcc("RGB3")), 320, 240);
  EXPECT_GT(psnr(ffmpeg.data(), data_of(reference).data(), ffmpeg.size()), 25.0);
  ASSERT_EQ(djpeg.size(), 15 + ffmpeg.size());
  // Their chroma upsampling and colour conversion differ, so each is held
  // to the source rather than to the other.
  EXPECT_GT(psnr(djpeg.data() + 15, data_of(reference).data(), ffmpeg.size()), 25.0);

  // A later picture does not overwrite the bytes handed out before.
  const bytes first = data_of(out);
  clock.advance(1000);
  const Pelnor::VideoFrameRef second = encode(encoder, picture_of(320, 240, "RGB3", "rgb24", 1));
  ASSERT_FALSE(second->data.empty());
  EXPECT_EQ(data_of(out), first);
  EXPECT_NE(data_of(second), first);
}

TEST(JpegDecoder, TargetsAndSizes) {
  vexa_testing::temp_folder folder;
  struct Case {
    const char* name;
    int w, h;
    Pelnor::VideoFormat target;
    Pelnor::VideoFormat format;
    size_t length;
  };
  const Case cases[] = {
      {"own size, RGB3 rows padded to 4 bytes", 322, 10, makeFormat(0, 0, fourcc("RGB3")),
       makeFormat(322, 10, fourcc("RGB3")), 968 * 10},
      {"scaled and converted to BGR4", 320, 240, makeFormat(160, 120, fourcc("BGR4")),
       makeFormat(160, 120, fourcc("BGR4")), 76800},
      {"own size in BGR4 (padded rows are packed first)", 322, 10, makeFormat(0, 0, fourcc("BGR4")),
       makeFormat(322, 10, fourcc("BGR4")), 322 * 10 * 4},
      {"into YU12", 64, 48, makeFormat(64, 48, fourcc("YU12")), makeFormat(64, 48, fourcc("YU12")), 64 * 48 * 3 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes jpeg = cjpeg_picture(folder, c.w, c.h);
    Pelnor::JPEG::VideoDecoder decoder(c.target, false);
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    out->description = "stale";
    decoder.decode(frame_of(c.w, c.h, "JPEG", jpeg), out);
    EXPECT_EQ(out->format, c.format);
    EXPECT_EQ(size_t(out->data.size()), c.length);
    EXPECT_TRUE(out->description.empty());
  }
}

// A 322-wide picture's padded rows: the packed result of BGR4 is the
// padded RGB3 picture with its padding left out (no shear).
TEST(JpegDecoder, PaddedRowsArePackedBeforeConverting) {
  vexa_testing::temp_folder folder;
  const bytes jpeg = cjpeg_picture(folder, 322, 6);
  Pelnor::JPEG::VideoDecoder padded(makeFormat(0, 0, fourcc("RGB3")), false);
  Pelnor::JPEG::VideoDecoder four(makeFormat(0, 0, fourcc("BGR4")), false);
  Pelnor::VideoFrameRef rgb(new Pelnor::VideoFrame), bgra(new Pelnor::VideoFrame);
  padded.decode(frame_of(322, 6, "JPEG", jpeg), rgb);
  four.decode(frame_of(322, 6, "JPEG", jpeg), bgra);
  const bytes a = data_of(rgb), b = data_of(bgra);
  ASSERT_EQ(a.size(), 968u * 6);
  ASSERT_EQ(b.size(), 322u * 6 * 4);
  for (size_t y = 0; y < 6; ++y)
    for (size_t x = 0; x < 322; ++x) {
      ASSERT_EQ(a[y * 968 + x * 3], b[(y * 322 + x) * 4 + 2]) << x << "," << y;
      ASSERT_EQ(a[y * 968 + x * 3 + 2], b[(y * 322 + x) * 4]) << x << "," << y;
    }
}

TEST(JpegDecoder, BadPicturesRaiseTheDecodeErrorAndTheNextPictureDecodes) {
  vexa_testing::temp_folder folder;
  const bytes good = cjpeg_picture(folder, 64, 48);
  bytes random(2000);
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 151 + 3);
  const std::string big_ppm = folder.file("big.ppm");
  write_file(big_ppm, command_output("ffmpeg -nostdin -v error -f lavfi -i color=c=gray:size=4100x16 -frames:v 1 "
                                     "-f image2pipe -vcodec ppm -"));
  const bytes oversized = command_output("cjpeg '" + big_ppm + "'");
  struct Case {
    const char* name;
    bytes data;
  };
  const Case cases[] = {
      {"random bytes", random},
      {"cut in its header", bytes(good.begin(), good.begin() + 100)},
      {"cut in its scan", bytes(good.begin(), good.begin() + good.size() / 2)},
      {"cut before its end marker", bytes(good.begin(), good.end() - 2)},
      {"wider than 4096", oversized},
      {"empty", bytes()},
  };
  Pelnor::JPEG::VideoDecoder decoder(makeFormat(64, 48, fourcc("BGR4")), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    EXPECT_EQ(vexa_testing::thrown_text([&] { decoder.decode(frame_of(64, 48, "JPEG", c.data), out); }),
              k_decode_error);
    Pelnor::VideoFrameRef next(new Pelnor::VideoFrame);
    decoder.decode(frame_of(64, 48, "JPEG", good), next);
    EXPECT_EQ(next->data.size(), 64 * 48 * 4);
  }
}

// A picture in many pieces, one a comment that a skip must cross, decodes
// as the whole one does.
TEST(JpegDecoder, DataInPiecesAndSkipsAcrossThem) {
  vexa_testing::temp_folder folder;
  const bytes plain = cjpeg_picture(folder, 64, 48);
  // A comment segment of 3000 bytes right after the start marker.
  bytes jpeg(plain.begin(), plain.begin() + 2);
  jpeg.insert(jpeg.end(), {0xFF, 0xFE, 3002 >> 8, 3002 & 0xFF});
  jpeg.insert(jpeg.end(), 3000, 'c');
  jpeg.insert(jpeg.end(), plain.begin() + 2, plain.end());
  Pelnor::JPEG::VideoDecoder decoder(makeFormat(0, 0, fourcc("RGB3")), false);
  Pelnor::VideoFrameRef whole(new Pelnor::VideoFrame);
  decoder.decode(frame_of(64, 48, "JPEG", jpeg), whole);
  for (const size_t piece : {1u, 7u, 100u, 1000u}) {
    SCOPED_TRACE(piece);
    Pelnor::VideoFrameRef in(new Pelnor::VideoFrame);
    for (size_t at = 0; at < jpeg.size(); at += piece) {
      in->data.append(netbuf::from_buffer(reinterpret_cast<const char*>(jpeg.data() + at),
                                          int(std::min(piece, jpeg.size() - at))));
    }
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    decoder.decode(in, out);
    EXPECT_EQ(data_of(out), data_of(whole));
  }
}

// Camera MJPG frames often leave out the Huffman tables; the standard ones
// stand in for them.
TEST(JpegDecoder, MjpgFrameWithoutHuffmanTablesGivesThePixelsOfTheWholeOne) {
  vexa_testing::temp_folder folder;
  const bytes jpeg = cjpeg_picture(folder, 64, 48, "-baseline");
  const bytes cut = without_huffman_tables(jpeg);
  ASSERT_LT(cut.size(), jpeg.size());
  // cjpeg's default tables for baseline 8-bit pictures are the standard ones.
  const Pelnor::VideoFrameRef whole = Pelnor::convertFrame(frame_of(64, 48, "MJPG", jpeg), fourcc("BGR4"));
  const Pelnor::VideoFrameRef without = Pelnor::convertFrame(frame_of(64, 48, "MJPG", cut), fourcc("BGR4"));
  ASSERT_TRUE(whole);
  ASSERT_TRUE(without);
  EXPECT_EQ(whole->format, makeFormat(64, 48, fourcc("BGR4")));
  EXPECT_EQ(data_of(without), data_of(whole));
  EXPECT_FALSE(Pelnor::convertFrame(frame_of(64, 48, "JPEG", bytes(jpeg.begin(), jpeg.begin() + 300)), fourcc("BGR4")));
}

// Each picture is decoded on its own: one without Huffman tables takes the
// standard ones also right after a picture with tables of its own, which
// the decoder would otherwise have kept for it.
TEST(JpegDecoder, APictureWithoutTablesTakesNoneOfThePictureBefore) {
  vexa_testing::temp_folder folder;
  const bytes optimized = cjpeg_picture(folder, 64, 48, "-optimize");
  const bytes cut = without_huffman_tables(cjpeg_picture(folder, 64, 48, "-baseline"));
  Pelnor::JPEG::VideoDecoder fresh(makeFormat(0, 0, fourcc("BGR4")), false);
  Pelnor::VideoFrameRef alone(new Pelnor::VideoFrame);
  fresh.decode(frame_of(64, 48, "MJPG", cut), alone);

  Pelnor::JPEG::VideoDecoder decoder(makeFormat(0, 0, fourcc("BGR4")), false);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Pelnor::VideoFrameRef first(new Pelnor::VideoFrame);
    decoder.decode(frame_of(64, 48, "JPEG", optimized), first);
    Pelnor::VideoFrameRef after(new Pelnor::VideoFrame);
    decoder.decode(frame_of(64, 48, "MJPG", cut), after);
    EXPECT_EQ(data_of(after), data_of(alone));
  }
}

}  // namespace
