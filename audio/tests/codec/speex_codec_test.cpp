/*
 * Checks the Speex encoder and decoder on framing, damaged input and output level, then against
 * sox, espeak-ng, speexenc and speexdec. A coded stream is a run of frames, each behind a 4-byte
 * little-endian length, and each frame stands for 320 samples, or 640 bytes, of 16 kHz mono. Small
 * helpers build and split that framing, so a test can spoil a length without touching the frame.
 * The tool tests make their sounds in a temporary folder and align the signals before comparing
 * them.
 */
#include "audio/speex_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/signals.h"
#include "testing/support.h"

namespace {

// The length is given apart from the frame so that the two can disagree. The lowest byte goes
// first: 1501 is written as DD 05 00 00.
std::string prefixed(const std::string& frame, uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * i));
  return out + frame;
}
std::string prefixed(const std::string& frame) { return prefixed(frame, static_cast<uint32_t>(frame.size())); }

// The length-prefixed frames of samples, encoded by our encoder.
std::string encoded(const std::vector<int16_t>& samples) {
  // A new encoder each time, so nothing carries over between calls. Samples short of a full frame
  // at the end do not appear in the result.
  netbuf out;
  brenlo::create_speex_encoder()->process(signals::to_netbuf(samples), out);
  return out.to_string();
}

// The frames of a coded sequence, without their lengths.
std::vector<std::string> frames_of(const std::string& coded) {
  std::vector<std::string> frames;
  for (size_t at = 0; at + 4 <= coded.size();) {
    // Each byte passes through unsigned char, as a negative char would otherwise spread its sign
    // over the higher bytes. The top one is widened to uint32_t first, because 0x80 or more
    // shifted by 24 does not fit an int.
    const uint32_t length = static_cast<unsigned char>(coded[at]) | static_cast<unsigned char>(coded[at + 1]) << 8 |
                            static_cast<unsigned char>(coded[at + 2]) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(coded[at + 3])) << 24;
    frames.push_back(coded.substr(at + 4, length));
    at += 4 + length;
  }
  return frames;
}

// The cases share one encoder and depend on their order: the 319 samples held back by the first
// are what the single sample of the second completes.
TEST(SpeexEncoder, CollectsWholeFramesAcrossCalls) {
  const std::vector<int16_t> tone = signals::sine(700, 16000, 960, 0.3);
  auto encoder = brenlo::create_speex_encoder();
  struct Case {
    const char* name;
    size_t from;
    size_t to;  // samples [from, to) of the tone
    size_t frames;
  };
  const Case cases[] = {
      {"319 samples: nothing yet", 0, 319, 0},
      {"one more completes a frame", 319, 320, 1},
      {"640 at once: two frames", 320, 960, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Existing content must survive, since process appends. The returned count covers only the new
    // bytes, hence the 4 taken off here and below.
    netbuf out = netbuf::from_string("kept");
    const uint32_t appended = encoder->process(
        signals::to_netbuf(std::vector<int16_t>(tone.begin() + c.from, tone.begin() + c.to)), out);
    EXPECT_EQ(appended, static_cast<uint32_t>(out.size() - 4));
    const std::vector<std::string> frames = frames_of(out.to_string().substr(4));
    EXPECT_EQ(frames.size(), c.frames);
    for (const std::string& frame : frames) EXPECT_FALSE(frame.empty());
  }
  // A sample split between two chunks counts once, and a lone byte is
  // dropped rather than looping.
  netbuf split = netbuf::from_string(std::string(319 * 2 + 1, '\0'));
  // 639 bytes and 1 more make 640, exactly one frame. That holds because the cases above used up
  // 960 samples, three full frames, and left nothing waiting.
  split.append(netbuf::from_string(std::string(1, '\0')));
  netbuf out;
  encoder->process(split, out);
  EXPECT_EQ(frames_of(out.to_string()).size(), 1u);
  netbuf lone;
  EXPECT_EQ(encoder->process(netbuf::from_string("x"), lone), 0u);
}

// The returned number is the input consumed, counted in whole prefixed frames. Empty input is the
// exception: it returns the 640 bytes of the concealed frame it produced.
TEST(SpeexDecoder, DecodesTheFramesItCanAndStopsAtBadLengths) {
  const std::vector<std::string> good = frames_of(encoded(signals::sine(700, 16000, 640, 0.3)));
  ASSERT_EQ(good.size(), 2u);
  const std::string one = prefixed(good[0]);
  const std::string two = prefixed(good[1]);
  // A fixed pattern rather than random bytes, so each run decodes the same 70 bytes.
  std::string garbage;
  for (int i = 0; i < 70; ++i) garbage += static_cast<char>(i * 37 + 11);
  struct Case {
    const char* name;
    std::string in;
    uint32_t consumed;
    int frames_out;
  };
  // A refused length ends the call, and its prefix and all that follows stay unconsumed. The
  // longest accepted frame is 1500 bytes, so that case consumes 4 + 1500 = 1504, while 1501
  // consumes nothing although enough bytes follow. The content is not judged: the two garbage
  // frames consume 4 + 70 + 4 + 9 = 87 bytes and give two frames.
  const Case cases[] = {
      {"empty: one concealed frame", "", 640, 1},
      {"4 bytes: nothing", "\x05\0\0\0", 0, 0},
      {"two complete frames", one + two, static_cast<uint32_t>(one.size() + two.size()), 2},
      {"a flood of zero lengths stops at the first", std::string(4000, '\0'), 0, 0},
      {"a frame, then a zero length", one + std::string(8, '\0'), static_cast<uint32_t>(one.size()), 1},
      {"length 0x7fffffff", prefixed(good[0], 0x7fffffff), 0, 0},
      {"length 0xffffffff", prefixed(good[0], 0xffffffff), 0, 0},
      {"length above 1500 bytes", prefixed(std::string(1600, 'x'), 1501), 0, 0},
      {"a truncated frame after a whole one", one + two.substr(0, two.size() - 1), static_cast<uint32_t>(one.size()), 1},
      {"garbage of a valid length: one frame each", prefixed(garbage) + prefixed(garbage.substr(0, 9)),
       static_cast<uint32_t>(4 + garbage.size() + 4 + 9), 2},
      {"1500 bytes of garbage is still a frame", prefixed(std::string(1500, '\xa5')), 1504, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case keeps the state left by one bad input out of the next.
    auto decoder = brenlo::create_speex_decoder();
    netbuf out = netbuf::from_string("kept");
    EXPECT_EQ(decoder->process(netbuf::from_string(c.in), out), c.consumed);
    EXPECT_EQ(out.size(), 4 + 640 * c.frames_out);
    // Still usable afterwards.
    netbuf after;
    // Decoded by the same decoder: had it kept part of the refused input, the framing would shift
    // and the count would differ from one whole frame.
    EXPECT_EQ(decoder->process(netbuf::from_string(one), after), one.size());
    EXPECT_EQ(after.size(), 640);
  }
}

TEST(SpeexDecoder, ClampsToThirtyTwoThousand) {
  // A full-scale square wave overshoots when coded.
  std::vector<int16_t> square(16000);
  // 40 samples per level make a 200 Hz square wave at 16 kHz, and 16000 samples are exactly 50
  // frames.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? 32767 : -32768;
  netbuf decoded;
  brenlo::create_speex_decoder()->process(netbuf::from_string(encoded(square)), decoded);
  const std::vector<int16_t> samples = signals::samples_of(decoded);
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  // Equality checks both sides of the limit: the decoded peaks do reach it, and none goes past it
  // towards 32767.
  EXPECT_EQ(*high, 32000);
  EXPECT_EQ(*low, -32000);
}

// Fixtures made by sox, espeak-ng and speexenc in a folder of the test's.
class SpeexAgainstTools : public ::testing::Test {
protected:
  std::string tool(const std::string& command) { return vexa_testing::run_tool(command, ""); }
  std::vector<int16_t> raw_of(const std::string& wav) {
    return signals::from_bytes(tool("sox '" + wav + "' -t raw -e signed-integer -b 16 -L -"));
  }
  // The consumed count is checked here, so a frame refused midway shows up as such and not just as
  // shorter output. EXPECT is used because ASSERT cannot return from a function with a result.
  std::vector<int16_t> ours(const std::string& coded) {
    netbuf out;
    auto decoder = brenlo::create_speex_decoder();
    EXPECT_EQ(decoder->process(netbuf::from_string(coded), out), coded.size());
    return signals::samples_of(out);
  }

  vexa_testing::temp_folder folder_;
};

TEST_F(SpeexAgainstTools, ToneAndSpeechSurviveOurEncoderAndDecoder) {
  const std::string tone = folder_.file("tone.wav");
  tool("sox -n -r 16000 -c 1 -b 16 -e signed-integer '" + tone + "' synth 2 sine 700 gain -6");
  const std::vector<int16_t> tone_in = raw_of(tone);
  const std::vector<int16_t> tone_out = ours(encoded(tone_in));
  // Only whole frames come back. Two seconds are 32000 samples, exactly 100 frames; the speech
  // below may lose up to 319 samples at its end.
  EXPECT_EQ(tone_out.size(), tone_in.size() / 320 * 320);
  EXPECT_EQ(signals::peak_frequency(tone_out, 16000, 100, 7900, 25), 700);

  const std::string speech = folder_.file("speech.wav");
  tool("espeak-ng -w '" + folder_.file("speech22.wav") + "' 'The quick brown fox jumps over the lazy dog'");
  // Brings the speech to 16 kHz mono, the format the encoder takes, whatever rate espeak-ng wrote.
  tool("sox '" + folder_.file("speech22.wav") + "' -r 16000 -c 1 -b 16 '" + speech + "'");
  const std::vector<int16_t> speech_in = raw_of(speech);
  ASSERT_GT(speech_in.size(), 16000u);
  const std::vector<int16_t> speech_out = ours(encoded(speech_in));
  ASSERT_EQ(speech_out.size(), speech_in.size() / 320 * 320);
  // A speech codec keeps the waveform only roughly (about 7.7 dB here);
  // it must still be this phrase, in time, behind the codec's delay.
  const signals::comparison fit = signals::compare_aligned(speech_in, speech_out, 400);
  EXPECT_GT(fit.snr_db, 5.0) << "lag " << fit.lag;
  // The decoded speech must run behind its input; a lag of zero or less would mean the alignment
  // matched something else.
  EXPECT_GT(fit.lag, 0);
}

TEST_F(SpeexAgainstTools, OurDecoderAgreesWithSpeexdecOnSpeexencFrames) {
  const std::string speech = folder_.file("speech.wav");
  tool("espeak-ng -w '" + folder_.file("speech22.wav") + "' 'Audio reaches the other side'");
  tool("sox '" + folder_.file("speech22.wav") + "' -r 16000 -c 1 -b 16 '" + speech + "'");
  const std::string spx = folder_.file("speech.spx");
  tool("speexenc --wideband '" + speech + "' '" + spx + "' 2>/dev/null");
  // The script takes the packets out of the Ogg file and prints them in the length-prefixed form
  // that ours() reads.
  const std::string coded = tool(vexa_testing::python_command() + " '" + std::string(QUOR_SOURCE_DIR) +
                                 "/audio/tests/support/ogg_speex_packets.py' '" + spx + "'");
  ASSERT_GT(coded.size(), 100u);

  tool("speexdec '" + spx + "' '" + folder_.file("speexdec.raw") + "' 2>/dev/null");
  const std::vector<int16_t> theirs = signals::from_bytes(vexa_testing::read_file(folder_.file("speexdec.raw")));
  const std::vector<int16_t> mine = ours(coded);
  ASSERT_GT(theirs.size(), 16000u);
  // The totals may differ by two frames, as the tools treat the start and end of the stream in
  // their own way.
  EXPECT_NEAR(static_cast<double>(mine.size()), static_cast<double>(theirs.size()), 640);
  // speexdec leaves out the decoder's lookahead at the start; past that
  // the same library with the same settings gives the same samples.
  const signals::comparison fit = signals::compare_aligned(theirs, mine, 640);
  // The lag serves below as an offset into mine and is subtracted from an unsigned size, so a
  // negative one must stop the test here.
  ASSERT_GE(fit.lag, 0);
  // The part both signals cover: with 32000 samples each and a lag of 200, 31800. The next check
  // demands that fewer than 640 of speexdec's samples are left out, so the exact comparison cannot
  // pass on a short stretch.
  const size_t overlap = std::min(theirs.size(), mine.size() - fit.lag);
  ASSERT_GT(overlap, theirs.size() - 640);
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.begin() + overlap, mine.begin() + fit.lag)) << "lag " << fit.lag;
}

}  // namespace
