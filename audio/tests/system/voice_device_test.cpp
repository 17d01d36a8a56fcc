// The voice device on the virtual host: its two sides, when its units run,
// its rebuild on a default change and the echo it cancels on a known echo
// path.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "../../src/system/audio_system.h"
#include "../support/device_recorders.h"
#include "audio_host/virtual_host.h"

namespace {

using audio_host::direction;
using audio_host::virtual_device;
using device_recorders::capture_recorder;
using device_recorders::drain;
using device_recorders::system_recorder;

// Renders float samples from a source function.
class float_player final : public brenlo::i_audio_playback_sink {
public:
  // `next` is called once per sample, in playback order, so a stateful function can shape the
  // signal over time. Whatever it captures by reference must outlive the player.
  explicit float_player(std::function<float()> next) : next_(std::move(next)) {}
  void device_opened(const std::string& id, const brenlo::shared_audio_format& f, const vexa::executor&) override {
    events.add("opened " + id + " " + f->to_string());
    format = f;
  }
  void device_closed(const vexa::exception*) override { events.add("closed"); }
  void device_progress(uint32_t) override {}
  // Writes one float per frame, which fits only the mono 32-bit format these tests open. It
  // reports every frame as filled, so a player never runs short.
  uint32_t render(void* buffer, uint32_t frames) override {
    auto* out = static_cast<float*>(buffer);
    for (uint32_t i = 0; i < frames; ++i) out[i] = next_();
    return frames;
  }
  device_recorders::journal events;
  // Overwritten at each open and kept after a close, so after a rebuild it shows the format of the
  // latest open.
  brenlo::shared_audio_format format;

private:
  std::function<float()> next_;
};

// Each side gets two devices, so that a test can move a default to another existing device. The
// host is shared with every system under test, and its settings can be altered before or after
// `start()`.
struct voice_device : ::testing::Test {
  voice_device() : host(std::make_shared<audio_host::virtual_host>()), sink(new system_recorder) {
    add(direction::capture, "mic");
    add(direction::capture, "mic2");
    add(direction::playback, "spk");
    add(direction::playback, "spk2");
    host->set_default(direction::capture, "mic");
    host->set_default(direction::playback, "spk");
  }
  void add(direction dir, const std::string& id) {
    virtual_device d;
    d.dir = dir;
    d.id = id;
    d.name = id;
    // The echo test counts everything left in the capture as echo, so a tone on the microphone
    // would spoil its figure.
    d.tone_level = 0;
    host->add_device(d);
  }
  // Returns after the executor has drained, so the devices found at startup are already in
  // `sink->added`. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  vexa::refc_obj<brenlo::linux_audio_system> start() {
    vexa::refc_obj<brenlo::linux_audio_system> system(new brenlo::linux_audio_system(host, sink));
    EXPECT_TRUE(drain(system->executor()));
    return system;
  }
  // Both sides share the id "system" and differ only in type, 0 or 1. An empty reference means
  // that side was not announced, which the tests use as their "not offered" check.
  vexa::refc_obj<brenlo::i_audio_device_info> voice(uint32_t type) {
    for (const auto& info : sink->added) {
      if (info->id() == "system" && info->type() == type) return info;
    }
    return {};
  }

  std::shared_ptr<audio_host::virtual_host> host;
  vexa::refc_obj<system_recorder> sink;
};

TEST_F(voice_device, IsOfferedOnlyWhenItCanBeMade) {
  struct Case {
    const char* name;
    bool voice, capture_default, playback_default;
    bool offered;
  };
  const Case cases[] = {
      {"both defaults", true, true, true, true},
      {"no default source", true, false, true, false},
      {"no default sink", true, true, false, false},
      {"switched off", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case, since `voice()` would otherwise still find the entries announced in
    // the case before.
    sink.reset(new system_recorder);
    host->set_voice_available(c.voice);
    host->set_default(direction::capture, c.capture_default ? "mic" : "");
    host->set_default(direction::playback, c.playback_default ? "spk" : "");
    auto system = start();
    EXPECT_EQ(bool(voice(0)), c.offered);
    EXPECT_EQ(bool(voice(1)), c.offered);
    EXPECT_EQ(bool(system->duplex()), c.offered);
    if (c.offered) {
      const auto lines = sink->events.lines();
      // Guards the `size() - 2` index below, which would wrap around on a shorter list.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "added 0 system VoiceProcessingIO");
      EXPECT_EQ(lines.back(), "added 1 system VoiceProcessingIO");
    }
  }
}

TEST_F(voice_device, AnUnhandledUnitFormatFailsTheOpen) {
  audio_host::stream_format interleaved;
  // Lacks the non-interleaved flag that the format accepted in the rebuild test carries.
  interleaved.flags = audio_host::stream_format::flag_float | audio_host::stream_format::flag_packed;
  interleaved.bits = 32;
  host->report_client_format(interleaved);
  // Inside the system the failed open is not fatal: startup completes and there is simply no
  // duplex device. Building the device directly, as below, lets the exception out.
  auto system = start();
  EXPECT_FALSE(system->duplex());
  EXPECT_FALSE(voice(0));
  EXPECT_THROW(brenlo::linux_duplex_device(host, vexa::queued_executor(vexa::executor::immediate())),
               vexa::exception);
  try {
    // Built a second time because EXPECT_THROW checks only the type and gives no access to the
    // message.
    brenlo::linux_duplex_device device(host, vexa::queued_executor(vexa::executor::immediate()));
  } catch (const vexa::exception& e) {
    EXPECT_EQ(e.description(), "VoiceProcessingIO Unit has unhandled capture format");
  }
}

TEST_F(voice_device, RunsWhileEitherSideHasASink) {
  auto system = start();
  ASSERT_TRUE(voice(0));
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  vexa::refc_obj<float_player> player(new float_player([] { return 0.25f; }));
  // Opening and closing take effect through work on the system's executor, so each step is drained
  // before its result is checked. A failed ASSERT leaves only this lambda, and the test body goes
  // on.
  const auto settle = [&] { ASSERT_TRUE(drain(system->executor())); };

  // Either description opens either side.
  auto capture = system->open_capture(voice(1), capture_sink);
  settle();
  EXPECT_EQ(capture_sink->events.lines(), std::vector<std::string>{"opened system 16000/32/1"});
  // One capture sink is enough to start the units of both sides.
  EXPECT_EQ(host->running_units("mic"), 1);
  EXPECT_EQ(host->running_units("spk"), 1);
  // No playback sink: silence.
  auto silent = host->run_playback("spk", 4);
  ASSERT_EQ(silent.size(), 1u);
  // 4 frames of one 4-byte float each make 16 zero bytes.
  EXPECT_EQ(silent[0], std::vector<uint8_t>(16, 0));

  // Opened before the capture closes, so the device has a sink on one side or the other
  // throughout.
  auto playback = system->open_playback(voice(1), player);
  settle();
  capture->close();
  settle();
  EXPECT_EQ(host->running_units("mic"), 1) << "the playback side still has a sink";
  playback->close();
  settle();
  EXPECT_EQ(host->running_units("mic"), 0);

  // A second capture object replaces the first one's sink; closing the
  // first removes the current one.
  vexa::refc_obj<capture_recorder> second_sink(new capture_recorder);
  auto first = system->open_capture(voice(0), capture_sink);
  auto second = system->open_capture(voice(0), second_sink);
  settle();
  first->close();
  settle();
  EXPECT_EQ(second_sink->events.lines(), (std::vector<std::string>{"opened system 16000/32/1", "closed"}));
  EXPECT_EQ(host->running_units("mic"), 0);

  // An empty sink still posts the update, which stops the units.
  auto nobody = system->open_playback(voice(1), {});
  settle();
  EXPECT_EQ(host->running_units("mic"), 0);
}

TEST_F(voice_device, ADefaultChangeRebuildsItAndTheSinksSeeTheNewFormat) {
  auto system = start();
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  vexa::refc_obj<float_player> player(new float_player([] { return 0.0f; }));
  auto capture = system->open_capture(voice(0), capture_sink);
  auto playback = system->open_playback(voice(1), player);
  ASSERT_TRUE(drain(system->executor()));
  EXPECT_EQ(player->format->to_string(), "16000/32/1");

  audio_host::stream_format wide;
  wide.rate = 24000;
  wide.flags = audio_host::stream_format::flag_float | audio_host::stream_format::flag_packed |
               audio_host::stream_format::flag_non_interleaved;
  wide.bits = 32;
  // Reported before the default moves, so that the new format is in place when the rebuild asks
  // for it.
  host->report_client_format(wide);
  host->set_default(direction::playback, "spk2");
  ASSERT_TRUE(drain(system->executor()));
  EXPECT_EQ(system->duplex()->rebuilds(), 1);
  EXPECT_EQ(player->format->to_string(), "24000/32/1");
  EXPECT_EQ(host->running_units("spk"), 0);
  EXPECT_EQ(host->running_units("spk2"), 1);
  // The microphone's default did not change, yet its unit must not be doubled or lost by the
  // rebuild.
  EXPECT_EQ(host->running_units("mic"), 1);

  // The same defaults again: nothing.
  host->set_default(direction::playback, "spk2");
  ASSERT_TRUE(drain(system->executor()));
  EXPECT_EQ(system->duplex()->rebuilds(), 1);
}

TEST_F(voice_device, CancelsTheEchoOfWhatItPlays) {
  // Far-end noise shaped like speech in level: bursts of 200 ms at
  // changing loudness, heard 40 ms later at -6 dB.
  host->set_echo_path("mic", "spk", 40, 0.5f);
  auto system = start();
  // A fixed seed keeps the noise, and so the measured figure, repeatable.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 1);
  int played = 0;
  vexa::refc_obj<float_player> player(new float_player([&] {
    // 3200 samples are 200 ms at 16 kHz. The level steps through 0.05, 0.15 and 0.25, then starts
    // over: sample 6400 gives 0.25 and sample 9600 gives 0.05 again.
    const float level = 0.05f + 0.1f * float((played / 3200) % 3);
    ++played;
    return std::clamp(level * noise(random), -1.0f, 1.0f);
  }));
  vexa::refc_obj<capture_recorder> capture_sink(new capture_recorder);
  auto capture = system->open_capture(voice(0), capture_sink);
  auto playback = system->open_playback(voice(1), player);
  ASSERT_TRUE(drain(system->executor()));

  // 6 s, one 20 ms block of each side at a time. The echo that reaches the
  // capture is the rendered signal delayed, so its energy is the played
  // energy 40 ms earlier, times 0.25.
  std::vector<float> rendered;
  for (int block = 0; block < 300; ++block) {
    // 320 frames are 20 ms at 16 kHz. Playback runs before capture in each pass, so the two sides
    // advance in step.
    const auto out = host->run_playback("spk", 320);
    ASSERT_EQ(out.size(), 1u);
    const auto* samples = reinterpret_cast<const float*>(out[0].data());
    rendered.insert(rendered.end(), samples, samples + 320);
    host->run_capture("mic");
  }
  // One packet per capture run is what lets block numbers index the packets and line them up with
  // `rendered`.
  ASSERT_EQ(capture_sink->packet_count(), 300u);
  double echo = 0, left = 0;
  // 40 ms at 16 kHz, matching the echo path set above.
  const size_t delay = 640;
  // The first 150 blocks, 3 s, are left out to give the canceller time to adapt. Starting there
  // also keeps `at - delay` in range: its lowest value is 48000 - 640 = 47360.
  for (size_t block = 150; block < 300; ++block) {
    const std::string& packet = capture_sink->packets[block];
    const auto* out = reinterpret_cast<const float*>(packet.data());
    for (size_t i = 0; i < 320; ++i) {
      const size_t at = block * 320 + i;
      const double heard = 0.5 * rendered[at - delay];
      echo += heard * heard;
      left += double(out[i]) * out[i];
    }
  }
  // The floor avoids a division by zero if the output is pure silence. 10 dB means that at most a
  // tenth of the echo's energy remains.
  const double erle_db = 10 * std::log10(echo / std::max(left, 1e-12));
  std::cout << "ERLE after 3 s: " << erle_db << " dB\n";
  EXPECT_GE(erle_db, 10.0);
}

}  // namespace
