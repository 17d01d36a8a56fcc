/*
 * Checks how the mixer reads its channels, sums them into the caller's buffer and lets them go
 * again. Each mix call asks the channels' streams for samples, adds them with clamping and returns
 * the number of frames covered by the longest contribution. Scripted streams record the urgency of
 * every read, and counting sinks record how often a channel has ended. Closing or finishing a
 * channel takes effect in a later mix, so the number and order of mix calls matter in these tests.
 */
#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/test_streams.h"
#include "testing/support.h"

namespace {

using brenlo::audio_format;
using test_streams::ended_counter;
using test_streams::scripted_stream;

using stream_ref = vexa::refc_obj<scripted_stream>;
using sink_ref = vexa::refc_obj<ended_counter>;

// Without blocks the stream has nothing to deliver, which suits tests that are only about a
// channel's lifetime or its reads.
stream_ref stream_of(std::deque<std::vector<int16_t>> blocks = {}) {
  return stream_ref(new scripted_stream(std::move(blocks)));
}

// Mixes count frames of an s16 mixer into a buffer first filled with 77s.
std::vector<int16_t> mix_s16(brenlo::i_audio_mixer& mixer, uint32_t count, uint32_t* result = nullptr) {
  // The 77s make untouched output visible: a mixer that skipped a sample or added to old contents
  // would not give the expected sums.
  std::vector<int16_t> out(count * mixer.format().channels, 77);
  const uint32_t r = mixer.mix(out.data(), count);
  if (result) *result = r;
  return out;
}

TEST(Mixer, FollowsItsTable) {
  using mixer_ref = vexa::refc_obj<brenlo::i_audio_mixer>;
  struct Case {
    const char* name;
    audio_format format;
    // Receives a mixer made for this row alone, so no channels or lead carry over from another
    // row.
    std::function<void(mixer_ref&)> act;
  };
  const audio_format mono(brenlo::sample_s16, 16000, 1);
  const audio_format stereo(brenlo::sample_s16, 48000, 2);
  const Case cases[] = {
      {"no channels: all zeros, 0", mono,
       [](mixer_ref& m) {
         uint32_t r = 99;
         EXPECT_EQ(mix_s16(*m, 4, &r), std::vector<int16_t>(4, 0));
         EXPECT_EQ(r, 0u);
       }},
      {"two channels clamp at ±32000", mono,
       [](mixer_ref& m) {
         m->add_channel(stream_of({{20000, -20000, 100}}), {});
         m->add_channel(stream_of({{20000, -20000, -300}}), {});
         // 20000 + 20000 would be 40000 and is held at 32000, short of the 16-bit limit; 100 - 300
         // = -200 passes unchanged.
         EXPECT_EQ(mix_s16(*m, 3), (std::vector<int16_t>{32000, -32000, -200}));
       }},
      {"stereo output: a stream sample fills its whole frame", stereo,
       [](mixer_ref& m) {
         m->add_channel(stream_of({{100, -7}}), {});
         // Streams are mono whatever the mixer's channel count: two samples fill two stereo
         // frames, four values in all.
         EXPECT_EQ(mix_s16(*m, 2), (std::vector<int16_t>{100, 100, -7, -7}));
       }},
      {"stereo output: the sum is formed on the first channel", stereo,
       [](mixer_ref& m) {
         m->add_channel(stream_of({{31000}}), {});
         m->add_channel(stream_of({{2000}}), {});
         // 31000 + 2000 = 33000 is clamped once and then copied, so both sides of the frame agree.
         EXPECT_EQ(mix_s16(*m, 1), (std::vector<int16_t>{32000, 32000}));
       }},
      {"160 of 320 and 320: 320 returned, the rest from the second only", mono,
       [](mixer_ref& m) {
         m->add_channel(stream_of({std::vector<int16_t>(160, 5)}), {});
         m->add_channel(stream_of({std::vector<int16_t>(320, 1)}), {});
         uint32_t r = 0;
         const std::vector<int16_t> out = mix_s16(*m, 320, &r);
         EXPECT_EQ(r, 320u);
         // Sample 159 is the last one both streams cover, 5 + 1; from 160 on only the second
         // contributes.
         EXPECT_EQ(out[159], 6);
         EXPECT_EQ(out[160], 1);
         EXPECT_EQ(out[319], 1);
       }},
      {"a finished channel that runs dry leaves once; an unfinished one stays", mono,
       [](mixer_ref& m) {
         sink_ref finished_sink(new ended_counter);
         sink_ref staying_sink(new ended_counter);
         stream_ref staying = stream_of();
         // finish() comes before any mix, yet the block already queued must still be played; only
         // running dry afterwards ends the channel.
         m->add_channel(stream_of({{1}}), finished_sink)->finish();
         m->add_channel(staying, staying_sink);
         mix_s16(*m, 1);  // still delivers
         EXPECT_EQ(finished_sink->ended, 0);
         mix_s16(*m, 1);  // dry: leaves
         mix_s16(*m, 1);
         EXPECT_EQ(finished_sink->ended, 1);
         EXPECT_EQ(staying_sink->ended, 0);
         // One flag is recorded per read, so three flags after three mixes show that the dry but
         // unfinished channel is still being asked.
         EXPECT_EQ(staying->urgent_flags.size(), 3u);
       }},
      {"after close the next mix removes the channel without reading it", mono,
       [](mixer_ref& m) {
         sink_ref sink(new ended_counter);
         stream_ref stream = stream_of({{1}, {2}});
         auto channel = m->add_channel(stream, sink);
         channel->close();
         // The block holding 1 is dropped, since closing discards what finishing would have played
         // out.
         EXPECT_EQ(mix_s16(*m, 1), std::vector<int16_t>{0});
         EXPECT_TRUE(stream->urgent_flags.empty());
         EXPECT_EQ(sink->ended, 1);
         // A removed channel can still be closed or finished.
         channel->close();
         channel->finish();
         mix_s16(*m, 1);
         // Closing, finishing and mixing once more must not notify the sink a second time.
         EXPECT_EQ(sink->ended, 1);
       }},
      {"a 16 kHz channel reads urgently until 640 frames lead; advance makes it urgent again", mono,
       [](mixer_ref& m) {
         stream_ref stream = stream_of();
         for (int i = 0; i < 4; ++i) stream->add_constant(1, 320);
         m->add_channel(stream, {});
         mix_s16(*m, 320);
         mix_s16(*m, 320);
         mix_s16(*m, 320);
         // The lead before the three reads is 0, 320 and 640 frames, and only the last has reached
         // the threshold.
         EXPECT_EQ(stream->urgent_flags, (std::vector<bool>{true, true, false}));
         // Three mixes have built a lead of 960; taking off 640 leaves 320, which is below the
         // threshold again.
         m->advance(640);
         mix_s16(*m, 320);
         EXPECT_EQ(stream->urgent_flags.back(), true);
         m->advance(100000);  // lead stops at 0
         mix_s16(*m, 1);
         // The lead was 640 before the huge advance. Were it to wrap below 0 instead of stopping
         // there, it would look enormous and this read would not be urgent.
         EXPECT_EQ(stream->urgent_flags.back(), true);
       }},
      {"a stream sample split between two chunks is added whole", mono,
       [](mixer_ref& m) {
         // A stream whose output comes in pieces of odd sizes.
         struct split_stream final : brenlo::i_audio_stream {
           uint32_t read(uint32_t, netbuf& out, bool&) override {
             const int16_t samples[3] = {1000, -2000, 3000};
             const char* bytes = reinterpret_cast<const char*>(samples);
             // Three samples are six bytes, so a cut after three bytes splits the second sample,
             // -2000, between the chunks. The mixer has to join its two halves before adding.
             out.append(netbuf::from_buffer(bytes, 3));
             out.append(netbuf::from_buffer(bytes + 3, 3));
             return 3;
           }
           audio_format output_format() override { return {}; }
           void set_output_format(const audio_format&) override {}
         };
         m->add_channel(vexa::refc_obj<brenlo::i_audio_stream>(new split_stream), {});
         EXPECT_EQ(mix_s16(*m, 3), (std::vector<int16_t>{1000, -2000, 3000}));
       }},
      {"a stream that gives more than asked adds no more than the buffer holds", mono,
       [](mixer_ref& m) {
         struct greedy_stream final : brenlo::i_audio_stream {
           uint32_t read(uint32_t count, netbuf& out, bool&) override {
             // Asked for 2 samples it returns 8, while the output has room for only 2; the other
             // six must not be written.
             const std::vector<int16_t> samples(count * 4, 9);
             out.append(reinterpret_cast<const char*>(samples.data()), static_cast<int>(samples.size() * 2));
             return count * 4;
           }
           audio_format output_format() override { return {}; }
           void set_output_format(const audio_format&) override {}
         };
         m->add_channel(vexa::refc_obj<brenlo::i_audio_stream>(new greedy_stream), {});
         EXPECT_EQ(mix_s16(*m, 2), (std::vector<int16_t>{9, 9}));
       }},
      {"a mixer of another sample type adds nothing but reads and counts", audio_format(brenlo::sample_s32, 16000, 1),
       [](mixer_ref& m) {
         stream_ref stream = stream_of({{5, 5}});
         m->add_channel(stream, {});
         // The mixer is called directly here because the helper's buffer holds 16-bit samples,
         // half the size this format writes.
         std::vector<int32_t> out(2, 77);
         EXPECT_EQ(m->mix(out.data(), 2), 2u);
         EXPECT_EQ(out, (std::vector<int32_t>{0, 0}));
         EXPECT_EQ(stream->urgent_flags.size(), 1u);
       }},
      {"an empty stream is refused", mono,
       [](mixer_ref& m) {
         EXPECT_EQ(vexa_testing::thrown_text([&] { m->add_channel({}, {}); }), "invalid_stream");
         uint32_t r = 9;
         mix_s16(*m, 1, &r);
         // The refused call has left no channel behind, so the mix still covers 0 frames.
         EXPECT_EQ(r, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mixer_ref mixer = brenlo::create_mixer(c.format);
    EXPECT_EQ(mixer->format(), c.format);
    c.act(mixer);
  }
}

// Float samples have their own limit of 1.0 in place of the 32000 used for 16-bit ones.
TEST(Mixer, FloatSumsClampAtOne) {
  // A float stream, written by hand.
  struct float_stream final : brenlo::i_audio_stream {
    explicit float_stream(std::vector<float> samples) : samples(std::move(samples)) {}
    uint32_t read(uint32_t, netbuf& out, bool&) override {
      // The chunk length is in bytes, four per sample, while the return value counts samples.
      out.append(reinterpret_cast<const char*>(samples.data()), static_cast<int>(samples.size() * 4));
      return static_cast<uint32_t>(samples.size());
    }
    audio_format output_format() override { return {}; }
    void set_output_format(const audio_format&) override {}
    std::vector<float> samples;
  };
  auto mixer = brenlo::create_mixer(audio_format(brenlo::sample_float, 48000, 2));
  mixer->add_channel(vexa::refc_obj<brenlo::i_audio_stream>(new float_stream({0.75f, -0.75f, 0.25f})), {});
  mixer->add_channel(vexa::refc_obj<brenlo::i_audio_stream>(new float_stream({0.5f, -0.5f, 0.25f})), {});
  std::vector<float> out(6, 3.0f);
  EXPECT_EQ(mixer->mix(out.data(), 3), 3u);
  // 0.75 + 0.5 = 1.25 is held at 1 and its negative at -1, while 0.25 + 0.25 = 0.5 passes; each
  // sum then fills both sides of its frame. These values are exact in binary, so comparing for
  // equality works.
  EXPECT_EQ(out, (std::vector<float>{1.0f, 1.0f, -1.0f, -1.0f, 0.5f, 0.5f}));
}

// The sinks are created outside the inner scope so that their counters can still be read once the
// mixer is gone.
TEST(Mixer, DestroyingTheMixerEndsItsChannels) {
  sink_ref first(new ended_counter);
  sink_ref second(new ended_counter);
  sink_ref gone(new ended_counter);
  {
    auto mixer = brenlo::create_mixer(audio_format());
    mixer->add_channel(stream_of(), first);
    mixer->add_channel(stream_of(), second);
    mixer->add_channel(stream_of(), gone)->close();
    // This mix removes the closed channel and notifies its sink while the mixer still exists,
    // leaving two channels for the destructor.
    mix_s16(*mixer, 1);
    EXPECT_EQ(gone->ended, 1);
  }
  EXPECT_EQ(first->ended, 1);
  EXPECT_EQ(second->ended, 1);
  // Still 1: a channel that has already left is not notified again on destruction.
  EXPECT_EQ(gone->ended, 1);
}

}  // namespace
