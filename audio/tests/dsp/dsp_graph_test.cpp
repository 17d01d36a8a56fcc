#include "audio/dsp_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../support/signals.h"

namespace {

using brenlo::audio_dsp_options;
using brenlo::audio_dsp_packet;

audio_dsp_packet new_packet() {
  audio_dsp_packet p;
  p.format = brenlo::shared_audio_format::make();
  return p;
}

std::vector<int16_t> noise(size_t n, double amplitude, uint32_t& seed) {
  std::vector<int16_t> out(n);
  for (int16_t& s : out) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(std::lround(amplitude * (static_cast<double>(seed >> 8) / (1 << 24) * 2 - 1)));
  }
  return out;
}

// 640 bytes of 16-bit samples: one frame of the default format.
netbuf frames(int count, double amplitude, uint32_t& seed) {
  return signals::to_netbuf(noise(static_cast<size_t>(count) * 320, amplitude, seed));
}
netbuf silence(int count) { return signals::to_netbuf(std::vector<int16_t>(static_cast<size_t>(count) * 320, 0)); }

audio_dsp_options with_echo_cancelation() {
  audio_dsp_options o;
  o.echo_cancelation = true;
  return o;
}

void default_graph_takes_whole_frames_of_640_bytes() {
  auto graph = brenlo::create_speex_dsp();
  const audio_dsp_options o = graph->get_options();
  EXPECT_FALSE(o.auto_gain || o.echo_cancelation || o.echo_ducking);
  EXPECT_EQ(o.format, brenlo::audio_format(brenlo::sample_s16, 16000, 1));
  EXPECT_EQ(o.format.frame_length, 320u);

  uint32_t seed = 1;
  netbuf almost = frames(1, 3000, seed);
  almost.erase_back(1);
  EXPECT_EQ(graph->put_capture(almost), 2u * 639);
  audio_dsp_packet p = new_packet();
  EXPECT_FALSE(graph->get_frame(p));
  graph->put_capture(frames(1, 3000, seed));
  ASSERT_TRUE(graph->get_frame(p));
  EXPECT_EQ(p.data.size(), 640);
  EXPECT_EQ(*p.format, brenlo::audio_format(brenlo::sample_s16, 16000, 1));
  // 1279 bytes were queued: 639 are left, no whole frame.
  EXPECT_EQ(p.metrics->capture_backlog, 0u);
  EXPECT_FALSE(graph->get_frame(p));
}

void without_echo_cancelation_every_frame_comes_out() {
  auto graph = brenlo::create_speex_dsp();
  uint32_t seed = 2;
  graph->put_playback(frames(5, 8000, seed));
  graph->put_capture(frames(3, 8000, seed));
  audio_dsp_packet p = new_packet();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(graph->get_frame(p));
    const brenlo::audio_dsp_metrics& m = *p.metrics;
    EXPECT_EQ(m.capture_backlog, static_cast<uint32_t>(2 - i));
    EXPECT_EQ(m.playback_backlog, 0u);
    EXPECT_EQ(m.far_speech, 0);
    EXPECT_EQ(m.echo_score, 0.0f);
    EXPECT_EQ(m.residual_echo_ratio, 0.0f);
    EXPECT_TRUE(m.lag_scores.empty());
    EXPECT_FALSE(m.echo_detected);
  }
  EXPECT_FALSE(graph->get_frame(p));
}

void every_frame_has_a_record_of_its_own() {
  auto graph = brenlo::create_speex_dsp();
  uint32_t seed = 3;
  graph->put_capture(frames(2, 8000, seed));
  audio_dsp_packet first = new_packet();
  audio_dsp_packet second = new_packet();
  ASSERT_TRUE(graph->get_frame(first));
  ASSERT_TRUE(graph->get_frame(second));
  EXPECT_NE(first.metrics.raw(), second.metrics.raw());
  // The graph keeps its own reference to the next frame's record only.
  EXPECT_EQ(first.metrics->refc_count(), 1);
  EXPECT_EQ(first.metrics->capture_backlog, 1u);
}

void first_playback_frame_dropped_second_paired() {
  auto graph = brenlo::create_speex_dsp();
  graph->set_options(with_echo_cancelation());
  uint32_t seed = 4;
  audio_dsp_packet p = new_packet();
  // Talk in the first playback frame, silence in the second.
  graph->put_playback(frames(1, 8000, seed));
  graph->put_capture(frames(1, 300, seed));
  EXPECT_FALSE(graph->get_frame(p));
  graph->put_playback(silence(1));
  ASSERT_TRUE(graph->get_frame(p));
  EXPECT_EQ(p.metrics->far_speech & 1, 0) << "paired with the dropped frame";
  EXPECT_FLOAT_EQ(p.metrics->far_noise_floor, 1000.0f);
  EXPECT_EQ(p.metrics->playback_backlog, 0u);
  // Captured audio waits for its playback frame.
  graph->put_capture(frames(1, 300, seed));
  EXPECT_FALSE(graph->get_frame(p));
  graph->put_playback(frames(1, 8000, seed));
  ASSERT_TRUE(graph->get_frame(p));
  EXPECT_EQ(p.metrics->far_speech & 1, 1);
}

void drifting_queues_reset_the_graph() {
  struct Case {
    const char* name;
    int push_bytes;     // size of the one large capture push, 0 for none
    int capture_frames; // one-frame capture pushes after it
    int playback_frames;
    bool processed;
  };
  // The tolerance is twice the largest push: 1280 bytes for one-frame
  // pushes; a push of 4000 bytes raises it to 8000. One playback frame is
  // dropped first.
  const Case cases[] = {
      {"1280 bytes ahead", 0, 3, 2, true},
      {"1920 bytes ahead", 0, 4, 2, false},
      {"8000 bytes ahead after a push of 4000", 4000, 7, 2, true},
      {"8640 bytes ahead after a push of 4000", 4000, 8, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = brenlo::create_speex_dsp();
    graph->set_options(with_echo_cancelation());
    uint32_t seed = 5;
    if (c.push_bytes) {
      netbuf big = frames(7, 3000, seed);
      big.erase_back(big.size() - c.push_bytes);
      EXPECT_EQ(graph->put_capture(big), 2u * c.push_bytes);
    }
    for (int i = 0; i < c.capture_frames; ++i) graph->put_capture(frames(1, 3000, seed));
    for (int i = 0; i < c.playback_frames; ++i) graph->put_playback(frames(1, 3000, seed));
    audio_dsp_packet p = new_packet();
    EXPECT_EQ(graph->get_frame(p), c.processed);
    if (!c.processed) {
      // Both queues went, and the next playback frame is dropped again.
      graph->put_capture(frames(1, 3000, seed));
      graph->put_playback(frames(1, 3000, seed));
      EXPECT_FALSE(graph->get_frame(p));
      graph->put_playback(frames(1, 3000, seed));
      EXPECT_TRUE(graph->get_frame(p));
      EXPECT_EQ(p.metrics->capture_backlog, 0u);
    }
  }
}

void other_formats_are_refused() {
  struct Case {
    const char* name;
    brenlo::audio_frame_format format;
  };
  const Case cases[] = {
      {"unsigned 8-bit", {{brenlo::sample_u8, 16000, 1}, 320}},
      {"signed 8-bit", {{brenlo::sample_s8, 16000, 1}, 320}},
      {"float", {{brenlo::sample_float, 16000, 1}, 320}},
      {"stereo", {{brenlo::sample_s16, 16000, 2}, 320}},
      {"no channel", {{brenlo::sample_s16, 16000, 0}, 320}},
      {"a frame under 1 ms", {{brenlo::sample_s16, 16000, 1}, 15}},
      {"an empty frame", {{brenlo::sample_s16, 16000, 1}, 0}},
      {"rate 0", {{brenlo::sample_s16, 0, 1}, 320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = brenlo::create_speex_dsp();
    audio_dsp_options before;
    before.auto_gain = true;
    graph->set_options(before);
    audio_dsp_options o = with_echo_cancelation();
    o.format = c.format;
    try {
      graph->set_options(o);
      ADD_FAILURE() << "accepted";
    } catch (const vexa::exception& e) {
      EXPECT_STREQ(e.what(), "/unsupported_format");
    }
    // The graph goes on as it was.
    EXPECT_TRUE(graph->get_options().auto_gain);
    EXPECT_FALSE(graph->get_options().echo_cancelation);
    uint32_t seed = 6;
    graph->put_capture(frames(1, 3000, seed));
    audio_dsp_packet p = new_packet();
    EXPECT_TRUE(graph->get_frame(p));
  }
}

void other_rates_and_frame_lengths_work() {
  struct Case {
    uint32_t rate;
    uint32_t frame_length;
  };
  for (const Case c : {Case{8000, 160}, Case{16000, 16}, Case{48000, 480}, Case{44100, 441}}) {
    SCOPED_TRACE(c.rate);
    auto graph = brenlo::create_speex_dsp();
    audio_dsp_options o = with_echo_cancelation();
    o.echo_ducking = true;
    o.format = brenlo::audio_frame_format({brenlo::sample_s16, c.rate, 1}, c.frame_length);
    graph->set_options(o);
    uint32_t seed = 7;
    const int bytes = static_cast<int>(2 * c.frame_length);
    std::vector<int16_t> play = noise(2 * c.frame_length, 3000, seed);
    std::vector<int16_t> rec = noise(c.frame_length, 3000, seed);
    graph->put_playback(signals::to_netbuf(play));
    graph->put_capture(signals::to_netbuf(rec));
    audio_dsp_packet p = new_packet();
    ASSERT_TRUE(graph->get_frame(p));
    EXPECT_EQ(p.data.size(), bytes);
    EXPECT_EQ(p.format->rate, c.rate);
  }
}

// The far end talks in bursts, the near end hears it 40 ms later at half
// the level over a little noise: echo that the graph detects.
struct echo_scene {
  explicit echo_scene(uint32_t seed) : far_seed(seed), near_seed(seed + 1) {}

  // The next 20 ms of both ends.
  void next(std::vector<int16_t>& far, std::vector<int16_t>& near) {
    const bool talk = frame % 21 >= 15 || (frame >= 200 && frame < 260);
    far = talk ? noise(320, 6000, far_seed) : std::vector<int16_t>(320, 0);
    history.insert(history.end(), far.begin(), far.end());
    near = noise(320, 30, near_seed);
    for (size_t k = 0; k < 320; ++k) {
      const long at = static_cast<long>(history.size()) - 320 + static_cast<long>(k) - 640;
      if (at >= 0) near[k] = static_cast<int16_t>(near[k] + history[static_cast<size_t>(at)] / 2);
    }
    ++frame;
  }

  int frame = 0;
  uint32_t far_seed;
  uint32_t near_seed;
  std::vector<int16_t> history;
};

void ducking_follows_the_q15_table() {
  // The gains for 0 to 10 dB, as the ducking table gives them.
  const int table[11] = {32767, 29204, 26028, 23197, 20675, 18426, 16422, 14636, 13045, 11626, 10362};
  auto ducked = brenlo::create_speex_dsp();
  auto plain = brenlo::create_speex_dsp();
  audio_dsp_options o = with_echo_cancelation();
  plain->set_options(o);
  o.echo_ducking = true;
  ducked->set_options(o);

  echo_scene scene(11);
  int step = 0;  // the attenuation in dB that the samples should carry
  int deepest = 0;
  bool started = false, released = false;
  for (int i = 0; i < 400; ++i) {
    std::vector<int16_t> far, near;
    scene.next(far, near);
    for (auto* graph : {&ducked, &plain}) {
      (*graph)->put_playback(signals::to_netbuf(far));
      (*graph)->put_capture(signals::to_netbuf(near));
    }
    audio_dsp_packet a = new_packet(), b = new_packet();
    while (ducked->get_frame(a)) {
      ASSERT_TRUE(plain->get_frame(b));
      const auto out = signals::samples_of(a.data);
      const auto in = signals::samples_of(b.data);
      const bool duck = a.metrics->echo_detected && a.metrics->far_speech != 0;
      const int step_at_start = step;
      if (duck && step == 0) step = 1;
      for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k], in[k] * table[step] / 32767) << "frame " << i << " sample " << k << " at " << step << " dB";
        // 16 samples make a millisecond at 16 kHz.
        if ((k + 1) % 16 == 0) step = duck ? std::min(step + 1, 10) : std::max(step - 1, 0);
      }
      deepest = std::max(deepest, step);
      started = started || (step_at_start == 0 && duck);
      released = released || (step_at_start == 10 && step == 0);
    }
    ASSERT_FALSE(plain->get_frame(b));
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(deepest, 10);
  EXPECT_TRUE(released);
}

// Every edge case of the graph, one row each; the echo test's own cases are
// in the echo watch's table.
TEST(DspGraph, EdgeCases) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"the default graph takes whole frames of 640 bytes", default_graph_takes_whole_frames_of_640_bytes},
      {"without echo cancellation every capture frame comes out and playback is dropped", without_echo_cancelation_every_frame_comes_out},
      {"every frame has a record of its own", every_frame_has_a_record_of_its_own},
      {"with echo cancellation the first playback frame is dropped and the second paired", first_playback_frame_dropped_second_paired},
      {"queues drifting apart by more than the tolerance reset the graph", drifting_queues_reset_the_graph},
      {"formats other than 16-bit mono of at least 1 ms are refused", other_formats_are_refused},
      {"other rates and frame lengths work", other_rates_and_frame_lengths_work},
      {"ducking moves 1 dB per millisecond along the Q15 table, to 10 dB and back", ducking_follows_the_q15_table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
