/*
 * Drives the playback mixer from both ends: a fake device feeds it opens, closes, progress and
 * renders, while scripted streams supply the samples and two small sinks record what comes out. A
 * render travels from the device through the mixer and its channels to the streams, and returns as
 * a block the test compares sample by sample. The table cases each get a new fixture; the last two
 * tests build their own mixer without an upper sink, one of them dropping it while the device is
 * still open.
 */
#include "audio/playback_mixer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/fake_playback_device.h"
#include "../support/test_streams.h"

namespace {

using brenlo::audio_format;
using test_streams::ended_counter;
using test_streams::fake_playback_device;
using test_streams::scripted_stream;

// Records what the playback mixer passes on.
class upper_recorder final : public brenlo::i_audio_playback_device_mixer_sink {
public:
  void device_opened(const std::string& id, const brenlo::shared_audio_format& format,
                     const vexa::executor&) override {
    events.push_back("opened " + id + " " + format->to_string());
  }
  void device_closed(const vexa::exception* error) override {
    events.push_back(error ? "closed with error" : "closed");
  }
  void device_progress(uint32_t count) override { events.push_back("progress " + std::to_string(count)); }
  // Reads the first sample whatever the count, so a block passed up must hold at least one s16
  // sample.
  void device_data(const void* data, uint32_t frames) override {
    events.push_back("data " + std::to_string(frames));
    last_first_sample = *static_cast<const int16_t*>(data);
  }
  std::vector<std::string> events;
  int16_t last_first_sample = 0;
};

const audio_format k_mono_16k(brenlo::sample_s16, 16000, 1);
const audio_format k_stereo_48k(brenlo::sample_s16, 48000, 2);

struct fixture {
  fixture()
      : upper(new upper_recorder),
        mixer(brenlo::create_playback_mixer(upper)),
        device(mixer->device_sink()),
        stream(new scripted_stream),
        sink(new ended_counter) {}

  // Cases that drop the returned handle still expect the channel to play, so the handle is not
  // what keeps it in the mixer.
  vexa::refc_obj<brenlo::i_audio_playback_device_mixer_channel> add() { return mixer->create_channel(stream, sink); }

  // Members are built in this order: the mixer takes upper, and the device takes the mixer's sink,
  // so neither may move above what it uses.
  vexa::refc_obj<upper_recorder> upper;
  vexa::refc_obj<brenlo::i_audio_playback_device_mixer> mixer;
  fake_playback_device device;
  vexa::refc_obj<scripted_stream> stream;
  vexa::refc_obj<ended_counter> sink;
};

TEST(PlaybackMixer, FollowsItsTable) {
  struct Case {
    const char* name;
    std::function<void(fixture&)> act;
  };
  const Case cases[] = {
      {"a channel made before the device opens plays in the device's format",
       [](fixture& f) {
         f.add();
         f.stream->add({100, -3});
         f.device.open(k_stereo_48k);
         // Two stereo frames make four samples: the mono 100 and -3 are each repeated for left and
         // right.
         EXPECT_EQ(f.device.render(2), (std::vector<int16_t>{100, 100, -3, -3}));
       }},
      {"reopening in the same format keeps the mixer and its channels",
       [](fixture& f) {
         f.add();
         f.device.open(k_mono_16k);
         // The channel leads by 0, 320 and 640 frames before these three reads, which makes the
         // first two urgent and the third not.
         for (int i = 0; i < 3; ++i) {
           f.stream->add_constant(1, 320);
           f.device.render(320);
         }
         f.device.close();
         f.device.open(k_mono_16k);
         f.stream->add_constant(1, 320);
         f.device.render(320);
         // The channel kept its lead of 960 frames, so it is not urgent.
         EXPECT_EQ(f.stream->urgent_flags, (std::vector<bool>{true, true, false, false}));
         // Another format replaces the mixer, so the channel starts again without a lead. The
         // stream is dry here; only the flag of the read matters.
         f.device.open(k_stereo_48k);
         f.device.render(320);
         EXPECT_TRUE(f.stream->urgent_flags.back());
       }},
      {"replacing the mixer with channels held reports no channel_ended",
       [](fixture& f) {
         f.add();
         f.device.open(k_mono_16k);
         f.device.open(k_stereo_48k);
         f.device.open(k_mono_16k);
         EXPECT_EQ(f.sink->ended, 0);
         f.stream->add({7});
         EXPECT_EQ(f.device.render(1), std::vector<int16_t>{7});
       }},
      {"render with no channels zero-fills, returns 0 and still passes the block up",
       [](fixture& f) {
         f.device.open(k_mono_16k);
         // Starts at 9 so that a 0 afterwards can only have been written by the render.
         uint32_t mixed = 9;
         EXPECT_EQ(f.device.render(3, &mixed), std::vector<int16_t>(3, 0));
         EXPECT_EQ(mixed, 0u);
         EXPECT_EQ(f.upper->events.back(), "data 3");
       }},
      {"finish on a dry stream removes it at the next render; a format change attaches it again",
       [](fixture& f) {
         f.device.open(k_mono_16k);
         auto channel = f.add();
         channel->finish();
         f.device.render(1);
         EXPECT_EQ(f.sink->ended, 1);
         f.stream->add({5});
         // A read adds one entry to urgent_flags, so an unchanged size shows that the removed
         // channel's stream was not even asked, although it holds a 5 by now.
         const size_t reads = f.stream->urgent_flags.size();
         f.device.render(1);
         EXPECT_EQ(f.stream->urgent_flags.size(), reads);
         f.device.open(k_stereo_48k);
         EXPECT_EQ(f.device.render(1), (std::vector<int16_t>{5, 5}));
       }},
      {"stop ends the stream at the next render",
       [](fixture& f) {
         f.device.open(k_mono_16k);
         auto channel = f.add();
         f.stream->add({5});
         channel->stop();
         // The 5 was queued before the stop, and the zero shows that it is not played out first.
         EXPECT_EQ(f.device.render(1), std::vector<int16_t>{0});
         EXPECT_EQ(f.sink->ended, 1);
       }},
      {"close while the device is open: the next render removes every channel",
       [](fixture& f) {
         f.device.open(k_mono_16k);
         f.add();
         f.stream->add({5});
         // A second block, so that a channel wrongly left attached would still have something to
         // play in the later renders.
         f.stream->add({6});
         f.mixer->close();
         uint32_t mixed = 9;
         EXPECT_EQ(f.device.render(1, &mixed), std::vector<int16_t>{0});
         EXPECT_EQ(mixed, 0u);
         EXPECT_EQ(f.sink->ended, 1);
         f.device.render(1, &mixed);
         EXPECT_EQ(mixed, 0u);
         // A later format change finds no channels to attach.
         f.device.open(k_stereo_48k);
         EXPECT_EQ(f.device.render(1), (std::vector<int16_t>{0, 0}));
       }},
      {"a channel without a stream plays nowhere and leaves the others playing",
       [](fixture& f) {
         f.device.open(k_mono_16k);
         // Both the stream and the sink are empty, yet a handle comes back, and stop and finish on
         // it must be harmless.
         auto empty = f.mixer->create_channel({}, {});
         f.add();
         f.stream->add({4});
         EXPECT_EQ(f.device.render(1), std::vector<int16_t>{4});
         empty->stop();
         empty->finish();
         f.device.open(k_stereo_48k);
         f.stream->add({3});
         EXPECT_EQ(f.device.render(1), (std::vector<int16_t>{3, 3}));
       }},
      {"no channel change waits on the device's executor, whose device may go before it runs",
       [](fixture& f) {
         f.device.hold_tasks();
         f.device.open(k_stereo_48k);
         auto channel = f.add();
         f.stream->add({5});
         EXPECT_EQ(f.device.render(1), (std::vector<int16_t>{5, 5}));
         channel->stop();
         EXPECT_EQ(f.device.render(1), (std::vector<int16_t>{0, 0}));
         f.device.close();
         // Tasks were held from the start, so a count of 0 proves that opening, adding and
         // stopping posted nothing, not just that the renders came out right.
         EXPECT_EQ(f.device.held(), 0u);
       }},
      {"device reports reach the upper sink; progress advances the channels",
       [](fixture& f) {
         f.add();
         f.device.open(k_mono_16k);
         for (int i = 0; i < 2; ++i) {
           f.stream->add_constant(1, 640);
           f.device.render(640);
         }
         // Two blocks of 640 frames give a lead of 1280. Reporting all 1280 as played brings it
         // back to 0, so the third read is urgent again.
         f.device.progress(1280);
         f.stream->add({1});
         f.device.render(1);
         EXPECT_EQ(f.stream->urgent_flags, (std::vector<bool>{true, false, true}));
         f.device.close();
         EXPECT_EQ(f.upper->events, (std::vector<std::string>{"opened fake 16000/16/1", "data 640", "data 640",
                                                              "progress 1280", "data 1", "closed"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    c.act(f);
  }
}

TEST(PlaybackMixer, WorksWithoutAnUpperSink) {
  auto mixer = brenlo::create_playback_mixer({});
  fake_playback_device device(mixer->device_sink());
  vexa::refc_obj<scripted_stream> stream(new scripted_stream(std::deque<std::vector<int16_t>>{{9}}));
  mixer->create_channel(stream, {});
  device.open(k_mono_16k);
  // Progress arrives before anything was rendered; it must neither fail for want of an upper sink
  // nor disturb the render that follows.
  device.progress(1);
  EXPECT_EQ(device.render(1), std::vector<int16_t>{9});
  device.close();
}

TEST(PlaybackMixer, DestroyingThePlaybackMixerStopsItsChannels) {
  vexa::refc_obj<ended_counter> sink(new ended_counter);
  vexa::refc_obj<scripted_stream> stream(new scripted_stream(std::deque<std::vector<int16_t>>{{9}, {9}}));
  auto mixer = brenlo::create_playback_mixer({});
  fake_playback_device device(mixer->device_sink());
  device.open(k_mono_16k);
  mixer->create_channel(stream, sink);
  // The device stays open and renders on through the sink it was given. The stream still has its
  // 9s, so a zero block and one ended report show that the channel went with the mixer.
  mixer.reset();
  EXPECT_EQ(device.render(1), std::vector<int16_t>{0});
  EXPECT_EQ(sink->ended, 1);
}

}  // namespace
