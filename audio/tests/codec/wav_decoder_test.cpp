#include "audio/wav_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/support.h"

namespace {

using brenlo::audio_format;

// Little- or big-endian fields of a hand-made file.
std::string field(uint32_t value, int bytes, bool big_endian = false) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    out += static_cast<char>((value >> shift) & 0xff);
  }
  return out;
}

std::string chunk(const std::string& id, const std::string& body, bool big_endian = false) {
  std::string out = id + field(static_cast<uint32_t>(body.size()), 4, big_endian) + body;
  if (body.size() % 2) out += '\0';
  return out;
}

std::string fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, bool big_endian = false) {
  const uint32_t align = channels * bits / 8;
  return field(tag, 2, big_endian) + field(channels, 2, big_endian) + field(rate, 4, big_endian) +
         field(rate * align, 4, big_endian) + field(align, 2, big_endian) + field(bits, 2, big_endian);
}

std::string wave(const std::string& chunks, const char* form = "RIFF", bool big_endian = false) {
  return std::string(form) + field(static_cast<uint32_t>(4 + chunks.size()), 4, big_endian) + "WAVE" + chunks;
}

// 0x0102, 0x0304, ... as little-endian bytes.
std::string samples(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += field(static_cast<uint32_t>(0x0102 + 0x0202 * i), 2);
  return out;
}

struct decoded {
  bool ready = false;
  audio_format format;
  std::string output;
  uint32_t returned = 0;
};

// Feeds the file in pieces of piece bytes (0: in one call).
decoded decode(const std::string& file, size_t piece = 0) {
  auto decoder = brenlo::create_wav_decoder();
  decoded d;
  netbuf out;
  const size_t step = piece ? piece : std::max<size_t>(file.size(), 1);
  for (size_t at = 0; at < file.size(); at += step) {
    const uint32_t n = decoder->process(netbuf::from_string(file.substr(at, step)), out);
    d.returned += n;
  }
  d.ready = decoder->ready();
  d.format = decoder->format();
  d.output = out.to_string();
  EXPECT_EQ(d.returned, d.output.size());
  return d;
}

const audio_format k_default(brenlo::sample_s16, 16000, 1);

TEST(WavDecoder, FilesAndWhatTheyGive) {
  const std::string pcm = samples(100);
  const std::string odd = "odd";
  struct Case {
    const char* name;
    std::string file;
    bool ready;
    audio_format format;
    std::string output;
  };
  const Case cases[] = {
      {"44-byte header, 16-bit mono 16 kHz", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm)), true,
       {brenlo::sample_s16, 16000, 1}, pcm},
      {"format tag 0", wave(chunk("fmt ", fmt_body(0, 2, 8000, 16)) + chunk("data", pcm)), true,
       {brenlo::sample_s16, 8000, 2}, pcm},
      {"LIST chunk between fmt and data",
       wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", "INFOINAM\x02\0\0\0x\0") + chunk("data", pcm)), true,
       {brenlo::sample_s16, 16000, 1}, pcm},
      {"chunks before fmt", wave(chunk("JUNK", std::string(28, 'j')) + chunk("fmt ", fmt_body(1, 1, 16000, 16)) +
                                 chunk("data", pcm)),
       true, {brenlo::sample_s16, 16000, 1}, pcm},
      {"18-byte fmt body", wave(chunk("fmt ", fmt_body(1, 2, 44100, 16) + field(0, 2)) + chunk("data", pcm)), true,
       {brenlo::sample_s16, 44100, 2}, pcm},
      {"odd-sized chunk with its pad byte", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("odd ", odd) +
                                                 chunk("data", pcm)),
       true, {brenlo::sample_s16, 16000, 1}, pcm},
      {"8-bit", wave(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", "\x80\x81\x7f")), true,
       {brenlo::sample_u8, 8000, 1}, "\x80\x81\x7f"},
      {"data chunk cut short by the file", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + "data" + field(400, 4) + pcm),
       true, {brenlo::sample_s16, 16000, 1}, pcm},
      {"what follows the data chunk", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm) +
                                           chunk("LIST", "trailer")),
       true, {brenlo::sample_s16, 16000, 1}, pcm},
      {"RIFX 16-bit comes out little-endian",
       wave(chunk("fmt ", fmt_body(1, 1, 16000, 16, true), true) + chunk("data", "\x01\x02\x03\x04", true), "RIFX", true),
       true, {brenlo::sample_s16, 16000, 1}, "\x02\x01\x04\x03"},
      // Failures: never ready, nothing out.
      {"24-bit", wave(chunk("fmt ", fmt_body(1, 1, 16000, 24)) + chunk("data", pcm)), false, k_default, ""},
      {"32-bit", wave(chunk("fmt ", fmt_body(1, 1, 16000, 32)) + chunk("data", pcm)), false, k_default, ""},
      {"float (tag 3)", wave(chunk("fmt ", fmt_body(3, 1, 16000, 32)) + chunk("data", pcm)), false, k_default, ""},
      {"extensible (tag 65534)", wave(chunk("fmt ", fmt_body(65534, 1, 16000, 16) + std::string(24, '\0')) +
                                      chunk("data", pcm)),
       false, k_default, ""},
      {"fmt body under 16 bytes", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16).substr(0, 14)) + chunk("data", pcm)),
       false, k_default, ""},
      {"fmt body over 64 KiB", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16) + std::string(65536, '\0')) +
                                    chunk("data", pcm)),
       false, k_default, ""},
      {"no channel", wave(chunk("fmt ", fmt_body(1, 0, 16000, 16)) + chunk("data", pcm)), false, k_default, ""},
      {"rate 0", wave(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", pcm)), false, k_default, ""},
      {"RIFF without WAVE", "RIFF" + field(100, 4) + "AVI " + chunk("data", pcm), false, k_default, ""},
      {"not RIFF", "OggS" + std::string(60, '\0'), false, k_default, ""},
      {"a chunk of 0xffffffff bytes before fmt", wave("JUNK" + field(0xffffffff, 4) + std::string(100, 'x')), false,
       k_default, ""},
      {"a fmt chunk of 0xffffffff bytes", wave("fmt " + field(0xffffffff, 4) + fmt_body(1, 1, 16000, 16)), false,
       k_default, ""},
      {"no data chunk", wave(chunk("fmt ", fmt_body(1, 1, 16000, 16))), false, {brenlo::sample_s16, 16000, 1}, ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + (piece ? ", in pieces of " + std::to_string(piece) : ", in one call"));
      const decoded d = decode(c.file, piece);
      EXPECT_EQ(d.ready, c.ready);
      EXPECT_EQ(d.format, c.format);
      EXPECT_EQ(d.output, c.output);
    }
  }
}

TEST(WavDecoder, TruncatedHeaderWaitsAtEveryByte) {
  const std::string file = wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", samples(10)));
  ASSERT_EQ(file.size(), 44u + 20u);
  for (size_t cut = 0; cut <= 44; ++cut) {
    SCOPED_TRACE(cut);
    auto decoder = brenlo::create_wav_decoder();
    netbuf out;
    EXPECT_EQ(decoder->process(netbuf::from_string(file.substr(0, cut)), out), 0u);
    EXPECT_EQ(decoder->ready(), cut == 44);
    // The rest makes it whole: the decoder only waited.
    EXPECT_EQ(decoder->process(netbuf::from_string(file.substr(cut)), out), 20u);
    EXPECT_TRUE(decoder->ready());
  }
}

TEST(WavDecoder, AFailedDecoderStaysFailed) {
  auto decoder = brenlo::create_wav_decoder();
  netbuf out;
  EXPECT_EQ(decoder->process(netbuf::from_string("RIFX" + field(36, 4) + "WAVF"), out), 0u);
  const std::string good = wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", samples(10)));
  EXPECT_EQ(decoder->process(netbuf::from_string(good), out), 0u);
  EXPECT_FALSE(decoder->ready());
  EXPECT_TRUE(out.empty());
}

TEST(WavDecoder, AHugeSkippedChunkIsDroppedAsItArrives) {
  // 8 MiB of a chunk nobody reads, then the file: fed in 64 KiB pieces it
  // passes through, and the data behind it comes out.
  const std::string big(8 << 20, 'z');
  const std::string pcm = samples(1000);
  const std::string file =
      wave(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("wast", big) + chunk("data", pcm));
  const decoded d = decode(file, 65536);
  EXPECT_TRUE(d.ready);
  EXPECT_EQ(d.output, pcm);
}

// Files that sox and ffmpeg write, against what sox reads out of them as
// raw little-endian samples (the native order here).
TEST(WavDecoder, FilesOfOtherWritersMatchWhatSoxReads) {
  vexa_testing::temp_folder folder;
  const std::string tone = " synth 0.25 sine 440 gain -3";
  struct Case {
    const char* name;
    std::string make;  // a command writing F, or empty for the hand-made file
    bool ready;
    audio_format format;
  };
  const Case cases[] = {
      {"sox u8", "sox -n -r 8000 -c 1 -b 8 -e unsigned-integer F" + tone, true, {brenlo::sample_u8, 8000, 1}},
      {"sox s16 stereo", "sox -n -r 16000 -c 2 -b 16 -e signed-integer F" + tone, true, {brenlo::sample_s16, 16000, 2}},
      {"sox RIFX", "sox -n -r 16000 -c 1 -b 16 -e signed-integer -B F" + tone, true, {brenlo::sample_s16, 16000, 1}},
      {"sox float", "sox -n -r 16000 -c 1 -b 32 -e floating-point F" + tone, false, k_default},
      {"sox 24-bit extensible", "sox -n -r 16000 -c 1 -b 24 F" + tone, false, k_default},
      {"ffmpeg with a LIST chunk",
       "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=500:duration=0.25 -ar 22050 -metadata title=x F", true,
       {brenlo::sample_s16, 22050, 1}},
      {"18-byte fmt body", "", true, {brenlo::sample_s16, 16000, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.file("f" + std::to_string(n++) + ".wav");
    if (c.make.empty()) {
      vexa_testing::write_file(file, wave(chunk("fmt ", fmt_body(1, 1, 16000, 16) + field(0, 2)) +
                                          chunk("data", samples(500))));
    } else {
      std::string command = c.make;
      command.replace(command.find(" F"), 2, " '" + file + "'");
      vexa_testing::run_tool(command, "");
    }
    const std::string bytes = vexa_testing::read_file(file);
    const std::string expected =
        c.ready ? vexa_testing::run_tool("sox '" + file + "' -t raw -L -", "") : std::string();
    if (c.ready) {
      ASSERT_GT(expected.size(), 100u);
    }
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(piece ? "a byte at a time" : "in one call");
      const decoded d = decode(bytes, piece);
      EXPECT_EQ(d.ready, c.ready);
      EXPECT_EQ(d.format, c.format);
      EXPECT_TRUE(d.output == expected) << d.output.size() << " bytes, sox gives " << expected.size();
    }
  }
}

}  // namespace
