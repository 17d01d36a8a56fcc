/*
 * Checks the two stream buffers that feed the mixer: the plain audio buffer, written to directly,
 * and the jitter stream, which takes numbered packets and hands out what is due. Both convert
 * input to an output format on the way, and both tables ask when held data survives a format
 * change, when it is dropped and what a refused conversion leaves behind. Every case starts from a
 * freshly prepared object whose held amount is known, so the frame counts in the expectations
 * follow from that start.
 */
#include "audio/stream_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/signals.h"
#include "testing/support.h"

namespace {

using brenlo::audio_format;
using brenlo::audio_frame_format;

const audio_format k_mono_16k(brenlo::sample_s16, 16000, 1);
const audio_format k_stereo_16k(brenlo::sample_s16, 16000, 2);
const audio_format k_u8_8k(brenlo::sample_u8, 8000, 1);

struct read_result {
  uint32_t frames;
  size_t bytes;
  bool flag;
};

// The flag goes into the stream and comes back out. Passing flag_in as true lets a case prove that
// the read cleared it rather than left it alone.
read_result read(brenlo::i_audio_stream& stream, uint32_t count, bool flag_in = false) {
  netbuf out;
  bool flag = flag_in;
  const uint32_t frames = stream.read(count, out, flag);
  return {frames, static_cast<size_t>(out.size()), flag};
}

TEST(AudioBuffer, FollowsItsTable) {
  using buffer_ref = vexa::refc_obj<brenlo::i_audio_stream_buffer>;
  struct Case {
    const char* name;
    std::function<void(buffer_ref&)> act;
  };
  // Each buffer starts with input s16 stereo 16 kHz, output the same, and
  // 100 bytes held.
  const Case cases[] = {
      {"a read of 10 takes 40 bytes, a read of 30 then the 60 left: 15 frames",
       [](buffer_ref& b) {
         // A stereo s16 frame is 4 bytes, so the 100 bytes are 25 frames: 10 take 40 bytes and
         // leave 60, which is 15 frames for the second read although it asks for 30.
         const read_result first = read(*b, 10);
         EXPECT_EQ(first.frames, 10u);
         EXPECT_EQ(first.bytes, 40u);
         const read_result second = read(*b, 30);
         EXPECT_EQ(second.frames, 15u);
         EXPECT_EQ(second.bytes, 60u);
       }},
      {"the end mark is reported after mark_end and cleared by a write",
       [](buffer_ref& b) {
         EXPECT_FALSE(read(*b, 1, true).flag);
         b->mark_end();
         EXPECT_TRUE(read(*b, 1).flag);
         b->write(netbuf::from_string("abcd"));
         EXPECT_FALSE(read(*b, 1, true).flag);
       }},
      {"set_input_format with the same format still empties the data",
       [](buffer_ref& b) {
         // Unlike the output side, the input side does not treat an equal format as no change: all
         // 25 frames are gone.
         b->set_input_format(k_stereo_16k);
         EXPECT_EQ(read(*b, 100).frames, 0u);
       }},
      {"set_output_format with the same format keeps it",
       [](buffer_ref& b) {
         b->set_output_format(k_stereo_16k);
         EXPECT_EQ(read(*b, 100).frames, 25u);
       }},
      {"a new output format empties the data and converts what comes next",
       [](buffer_ref& b) {
         b->set_output_format(k_mono_16k);
         EXPECT_EQ(b->output_format(), k_mono_16k);
         EXPECT_EQ(read(*b, 100).frames, 0u);
         // The downmix adds the two channels and does not average them: 100 + 200 gives 300, and
         // -5 + 5 gives 0.
         b->write(signals::to_netbuf({100, 200, -5, 5}));
         netbuf out;
         bool flag = false;
         EXPECT_EQ(b->read(10, out, flag), 2u);
         EXPECT_EQ(signals::samples_of(out), (std::vector<int16_t>{300, 0}));
       }},
      {"a failed converter leaves format, converter and data as they were",
       [](buffer_ref& b) {
         EXPECT_EQ(vexa_testing::thrown_text([&] { b->set_output_format(k_u8_8k); }), "unsupported_transform");
         EXPECT_EQ(b->output_format(), k_stereo_16k);
         EXPECT_EQ(vexa_testing::thrown_text([&] { b->set_input_format(audio_format(9, 16000, 2)); }),
                   "unsupported_transform");
         EXPECT_EQ(b->input_format(), k_stereo_16k);
         EXPECT_EQ(read(*b, 100).frames, 25u);
       }},
      {"a write the converter refuses changes nothing",
       [](buffer_ref& b) {
         b->set_output_format(k_mono_16k);
         b->write(signals::to_netbuf({1, 2}));
         b->mark_end();
         // Three bytes are not a whole number of s16 samples. The earlier stereo pair, by now one
         // mono frame, and the end mark must both outlive the refusal.
         EXPECT_EQ(vexa_testing::thrown_text([&] { b->write(netbuf::from_string("odd")); }), "unaligned_netbuf");
         const read_result held = read(*b, 10);
         EXPECT_EQ(held.frames, 1u);
         EXPECT_TRUE(held.flag);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_ref buffer = brenlo::create_audio_buffer(audio_frame_format(k_stereo_16k, 7));
    EXPECT_EQ(buffer->input_format(), k_stereo_16k);
    EXPECT_EQ(buffer->output_format(), brenlo::placeholder_format());
    EXPECT_TRUE(read(*buffer, 1).flag);
    // Has to come before the write: a change of output format empties the data, and the
    // placeholder format counts as a different one.
    buffer->set_output_format(k_stereo_16k);
    buffer->write(netbuf::from_string(std::string(100, '\x01')));
    c.act(buffer);
  }
}

// A packet of n samples of one value at timestamp t.
brenlo::jitter_packet packet(uint32_t timestamp, uint32_t span, size_t samples, int16_t value) {
  // Span and sample count are independent, so a packet may hold less than its span covers: 20 ms
  // at 16 kHz is 320 samples, but the packet each case starts with has only 160.
  return {timestamp, span, signals::to_netbuf(std::vector<int16_t>(samples, value))};
}

TEST(JitterStream, FollowsItsTable) {
  using stream_ref = vexa::refc_obj<brenlo::i_audio_stream_jitter_buffer>;
  struct Case {
    const char* name;
    std::function<void(stream_ref&)> act;
  };
  // Each stream is over an order buffer, with frames of s16 16 kHz mono and
  // output in the same format, 160 samples at 0 put and 60 of them read:
  // 100 pending.
  const Case cases[] = {
      {"with 100 pending a read of 60 fetches nothing; 40 stay",
       [](stream_ref& s) {
         // Its samples are 2s while the pending ones are 1s, so the read of 40 shows that nothing
         // of this packet was mixed in early.
         s->put(1, packet(20, 20, 320, 2));
         EXPECT_EQ(read(*s, 60).frames, 60u);
         netbuf out;
         bool urgent = false;
         EXPECT_EQ(s->read(40, out, urgent), 40u);
         EXPECT_EQ(signals::samples_of(out), std::vector<int16_t>(40, 1));
         EXPECT_EQ(read(*s, 320).frames, 320u);
       }},
      {"late twice, then 320 samples: a read of 320 gives 320",
       [](stream_ref& s) {
         EXPECT_EQ(read(*s, 100).frames, 100u);
         // Packet 0 covered 0 to 20, so timestamps 0 and 10 are already past. One read has to step
         // over both late packets and reach the one at 20.
         s->put(2, packet(0, 5, 8, 9));
         s->put(3, packet(10, 5, 8, 9));
         s->put(4, packet(20, 20, 320, 3));
         EXPECT_EQ(read(*s, 320).frames, 320u);
       }},
      {"a read gives what is due and no more: nothing is concealed",
       [](stream_ref& s) { EXPECT_EQ(read(*s, 320).frames, 100u); }},
      {"set_output_format s16 stereo stores mono; the same again empties pending again",
       [](stream_ref& s) {
         s->set_output_format(k_stereo_16k);
         // The stream keeps its output mono whatever the channel count asked for; the mixer
         // spreads it over the device's channels.
         EXPECT_EQ(s->output_format(), k_mono_16k);
         s->put(1, packet(20, 20, 100, 1));
         EXPECT_EQ(read(*s, 50).frames, 50u);
         s->set_output_format(k_stereo_16k);
         // 100 samples were put and 50 read, so 50 were pending when the same format was set
         // again, and they are dropped.
         EXPECT_EQ(read(*s, 50).frames, 0u);
       }},
      {"a frame format that changes only the frame length keeps pending",
       [](stream_ref& s) {
         s->set_frame_format(audio_frame_format(k_mono_16k, 960));
         EXPECT_EQ(read(*s, 100).frames, 100u);
       }},
      {"a new frame format empties pending and converts the next packets",
       [](stream_ref& s) {
         s->set_frame_format(audio_frame_format(k_stereo_16k, 320));
         s->put(1, {20, 20, signals::to_netbuf({10, 20, 30, 40})});
         netbuf out;
         bool urgent = false;
         EXPECT_EQ(s->read(10, out, urgent), 2u);
         EXPECT_EQ(signals::samples_of(out), (std::vector<int16_t>{30, 70}));
       }},
      {"the output takes the device's rate through the resampler",
       [](stream_ref& s) {
         s->set_output_format(audio_format(brenlo::sample_s16, 48000, 2));
         for (uint16_t i = 1; i <= 10; ++i) s->put(i, {i * 20u, 20, signals::to_netbuf(signals::sine(500, 16000, 320, 0.3))});
         netbuf out;
         bool urgent = false;
         const uint32_t frames = s->read(20000, out, urgent);
         // Ten packets of 320 samples become 960 each at 48 kHz, 9600 in all. The margin of 32
         // allows for what the resampler holds back.
         EXPECT_NEAR(frames, 10 * 960, 32);
         EXPECT_EQ(out.size(), static_cast<int>(frames * 2));
       }},
      {"a failed converter leaves format, converter and pending as they were",
       [](stream_ref& s) {
         EXPECT_EQ(vexa_testing::thrown_text([&] { s->set_output_format(k_u8_8k); }), "unsupported_transform");
         EXPECT_EQ(vexa_testing::thrown_text([&] { s->set_frame_format(audio_frame_format(audio_format(7, 1, 1), 2)); }),
                   "unsupported_transform");
         EXPECT_EQ(s->output_format(), k_mono_16k);
         EXPECT_EQ(read(*s, 100).frames, 100u);
       }},
      {"a packet of odd size keeps the following samples aligned",
       [](stream_ref& s) {
         // One whole sample, 5, and half of another. The odd byte must be dropped, or the 6 in the
         // next packet would be read shifted by a byte. The length is given because the text
         // contains a zero byte.
         s->put(1, {20, 20, netbuf::from_string(std::string("\x05\x00\x07", 3))});
         s->put(2, packet(40, 20, 1, 6));
         EXPECT_EQ(read(*s, 100).frames, 100u);
         netbuf out;
         bool urgent = false;
         EXPECT_EQ(s->read(10, out, urgent), 2u);
         EXPECT_EQ(signals::samples_of(out), (std::vector<int16_t>{5, 6}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ref stream = brenlo::create_speex_jitter_buffer(brenlo::jitter_order, audio_frame_format(k_mono_16k, 320));
    EXPECT_EQ(stream->output_format(), brenlo::placeholder_format());
    stream->set_output_format(k_mono_16k);
    stream->put(0, packet(0, 20, 160, 1));
    EXPECT_EQ(read(*stream, 60).frames, 60u);
    c.act(stream);
  }
}

TEST(JitterStream, ReachesItsJitterBuffersOptions) {
  auto stream = brenlo::create_speex_jitter_buffer(brenlo::jitter_speex, audio_frame_format(2));
  auto jitter = stream->jitter_buffer();
  ASSERT_TRUE(jitter);
  int32_t delay = 80;
  jitter->set_option("delay_size", delay);
  // Asks through a second jitter_buffer() call, so both handles must lead to the same buffer.
  EXPECT_EQ(stream->jitter_buffer()->option_value("delay_size"), 80u);
}

}  // namespace
