#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio_host/virtual_host.h"
#include "base/tasks/task.h"
#include "signals.h"
#include "talk/audio_system.h"
#include "talk/settings.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "two_sides.h"
#include "log_lines.h"
#include "virtual_audio.h"
#include "wav_file.h"

// The call tone on a speaker of another rate and channel count than the
// tones': it plays whole, at its own pitch and level, both when its start
// opens the speaker and when the speaker is open already.

namespace {

constexpr uint32_t k_tone_rate = 16000;
constexpr double k_call_hz = 425;
constexpr uint32_t k_speaker_rate = 48000;
constexpr uint32_t k_period = k_speaker_rate / 50;

// What the speaker played, its first channel, one 20 ms period at a time.
class played_sound {
public:
  explicit played_sound(audio_host::virtual_host& host) : host_(host) {}

  void run_period() {
    const auto buffers = host_.run_playback("wide", k_period);
    if (buffers.empty()) return;
    const std::vector<uint8_t>& frames = buffers[0];
    for (size_t at = 0; at + 4 <= frames.size(); at += 4) {
      int16_t left = 0;
      std::memcpy(&left, frames.data() + at, 2);
      if (left != 0) {
        if (!heard_) first_ = samples_.size();
        heard_ = true;
        last_ = samples_.size();
      }
      samples_.push_back(left);
    }
  }

  // A tone was heard and half a second of silence followed it.
  bool ended() const { return heard_ && samples_.size() - last_ > k_speaker_rate / 2; }

  // The samples from the first sounding one to the last.
  std::vector<int16_t> sound() const {
    if (!heard_) return {};
    return std::vector<int16_t>(samples_.begin() + long(first_), samples_.begin() + long(last_) + 1);
  }

private:
  audio_host::virtual_host& host_;
  std::vector<int16_t> samples_;
  bool heard_ = false;
  size_t first_ = 0;
  size_t last_ = 0;
};

// Waits until everything posted to the system's queue before it has run.
void drain(talk::audio_system& system) { vexa::start_call(system.queue(), [] { return 0; }).sync(); }

bool tone_playing(talk::audio_system& system) {
  const auto read = vexa::start_call(system.queue(), [&system] { return system.tones()->playing; });
  read.sync();
  return read.get();
}

TEST(talk_tone_playback, the_call_tone_plays_whole_on_a_speaker_of_another_rate) {
  two_sides::start_host();
  vexa_testing::manual_clock clock;
  vexa_testing::temp_folder resources;
  std::filesystem::create_directories(resources.file("qml/sounds"));
  vexa_testing::write_file(resources.file("qml/sounds/call-16bit.wav"),
                           talk_fakes::wav_file(signals::sine(k_call_hz, k_tone_rate, k_tone_rate, 0.5), k_tone_rate, 1));
  vexa_testing::write_file(resources.file("qml/sounds/ring-16bit.wav"),
                           talk_fakes::wav_file(signals::sine(650, k_tone_rate, k_tone_rate, 0.5), k_tone_rate, 1));
  talk::set_resources_folder(&resources.path());

  auto host = std::make_shared<audio_host::virtual_host>();
  host->set_voice_available(false);
  audio_host::virtual_device wide = talk_fakes::virtual_device("wide", audio_host::direction::playback);
  wide.rate = k_speaker_rate;
  wide.channels = 2;
  host->add_device(wide);
  host->set_default(audio_host::direction::playback, "wide");
  audio_host::stream_format stereo;
  stereo.rate = k_speaker_rate;
  stereo.channels = 2;
  stereo.bits = 16;
  stereo.flags = audio_host::stream_format::flag_signed | audio_host::stream_format::flag_packed;
  host->report_client_format(stereo);
  talk::audio_system::set_platform_factory(
      [host](const vexa::refc_obj<brenlo::i_audio_system_sink>& sink) { return brenlo::create_audio_system(host, sink); });

  const vexa::refc_obj<talk::audio_system> system = talk::audio_system::instance();
  ASSERT_TRUE(vexa_testing::eventually([&] { return static_cast<bool>(system->mixer()); }));
  drain(*system);
  clock.advance(200);
  ASSERT_TRUE(vexa_testing::eventually([&] { return system->initialised().status() == vexa::fut_set; }));
  // The platform announces the speaker on a thread of its own.
  ASSERT_TRUE(vexa_testing::eventually([] { return talk::settings::instance()->audio_device_count(1) == 1; }));

  // The start opens the speaker, whose format then reaches the tone a
  // second time, as the listener of every opening; a start on the open
  // speaker finds its format at once.
  struct Case {
    const char* name;
    bool open_already;
  };
  const Case cases[] = {{"the start opens the speaker", false}, {"the speaker is open already", true}};
  const int requester = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher logs;
    played_sound played(*host);
    system->start_ringtone(&requester, true, false);
    ASSERT_TRUE(vexa_testing::eventually([&] { return tone_playing(*system); }));
    if (c.open_already) {
      EXPECT_TRUE(talk_fakes::logged(logs, "playback device already opened:m wide"));
    }
    // The whole tone is written at once; the speaker plays it out.
    ASSERT_TRUE(vexa_testing::eventually([&] {
      played.run_period();
      return played.ended();
    }));
    const std::vector<int16_t> sound = played.sound();
    EXPECT_NEAR(double(sound.size()), k_speaker_rate, k_period) << "one second";
    const int16_t peak = *std::max_element(sound.begin(), sound.end());
    EXPECT_NEAR(peak, 0.5 * 32767, 0.05 * 32767) << "half scale, as made";
    EXPECT_EQ(signals::peak_frequency(sound, k_speaker_rate, 300, 1000, 5), k_call_hz);

    system->stop_ringtone(&requester);
    drain(*system);
    clock.advance(300);
    ASSERT_TRUE(vexa_testing::eventually([&] { return !tone_playing(*system); }));
  }
  talk::set_resources_folder(nullptr);
}

}  // namespace
