#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio/system_mixer.h"
#include "audio_host/virtual_host.h"
#include "base/tasks/task.h"
#include "talk/audio_engine.h"
#include "talk/audio_system.h"
#include "talk/plugin_info.h"
#include "talk/settings.h"
#include "testing/support.h"
#include "noted_lines.h"
#include "noting_mixer.h"
#include "two_sides.h"
#include "virtual_audio.h"

// What the capture asks of the mixer's processing when it opens a device:
// the voice device ("system") cancels its own echo and levels its own
// gain, so both are switched off for it whatever the settings say; any
// other device takes both switches from the session's settings.

namespace {

using talk_fakes::frame_counter;

// The plug-in's audio system on a virtual server that offers the voice
// device (its default microphone and speaker exist), its mixer noted.
struct voiced_audio {
  std::shared_ptr<audio_host::virtual_host> host = std::make_shared<audio_host::virtual_host>();
  talk_fakes::noted_lines notes;
  vexa::refc_obj<talk::audio_system> system;
};

voiced_audio& audio() {
  static voiced_audio* made = [] {
    two_sides::add_schema("talk", &talk::plugin_info);
    auto* audio = new voiced_audio;
    audio->host->set_voice_available(true);
    audio->host->add_device(talk_fakes::virtual_device("mic", audio_host::direction::capture, 1000));
    audio->host->add_device(talk_fakes::virtual_device("speaker", audio_host::direction::playback));
    audio->host->set_default(audio_host::direction::capture, "mic");
    audio->host->set_default(audio_host::direction::playback, "speaker");
    const std::shared_ptr<audio_host::virtual_host> host = audio->host;
    talk::audio_system::set_platform_factory(
        [host](const vexa::refc_obj<brenlo::i_audio_system_sink>& sink) { return brenlo::create_audio_system(host, sink); });
    talk_fakes::noted_lines* notes = &audio->notes;
    talk::audio_system::set_mixer_factory([notes](const vexa::refc_obj<brenlo::i_audio_system>& platform,
                                                  const brenlo::audio_frame_format& frame_format,
                                                  const vexa::refc_obj<brenlo::i_audio_system_mixer_sink>& sink) {
      return vexa::refc_obj<brenlo::i_audio_system_mixer>(
          new talk_fakes::noting_mixer(brenlo::create_system_mixer(platform, frame_format, sink), *notes));
    });
    audio->system = talk::audio_system::instance();
    vexa_testing::eventually([&] { return audio->system->initialised().status() != vexa::fut_pending; });
    return audio;
  }();
  return *made;
}

void on_worker(std::function<void()> work) {
  vexa::start_call(audio().system->worker(), [work] {
    work();
    return 0;
  }).sync();
}

TEST(talk_voice_processing, the_voice_device_switches_echo_cancelation_and_gain_off_others_follow_the_settings) {
  voiced_audio& sound = audio();
  ASSERT_EQ(sound.system->initialised().status(), vexa::fut_set);
  // Both voice sides must be listed before system mode can pick them.
  ASSERT_TRUE(vexa_testing::eventually([] { return talk::settings::instance()->system_device_supported(); }));
  two_sides::side session{false};
  ASSERT_TRUE(session.set_setting("talk.audio_captures", two_sides::text("mic")));

  struct Case {
    const char* name;
    bool system_mode;
    const char* echo_setting;
    const char* gain_setting;
    const char* device;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"system mode, both settings on: both off for the voice device", true, "true", "true", "system",
       {"echo 0", "gain 0", "capture system"}},
      {"system mode, both settings off: still both off", true, "false", "false", "system",
       {"echo 0", "gain 0", "capture system"}},
      {"plain device, both on", false, "true", "true", "mic", {"echo 1", "gain 1", "capture mic"}},
      {"plain device, echo cancelation alone", false, "true", "false", "mic", {"echo 1", "gain 0", "capture mic"}},
      {"plain device, gain alone", false, "false", "true", "mic", {"echo 0", "gain 1", "capture mic"}},
      {"plain device, both off", false, "false", "false", "mic", {"echo 0", "gain 0", "capture mic"}},
      // After the plain rows: the voice device's switches are not what the
      // previous capture left behind.
      {"system mode again after a plain device", true, "true", "true", "system",
       {"echo 0", "gain 0", "capture system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session.set_setting("talk.system_audio_mode", two_sides::text(c.system_mode ? "true" : "false")));
    ASSERT_TRUE(session.set_setting("talk.echo_cancelation", two_sides::text(c.echo_setting)));
    ASSERT_TRUE(session.set_setting("talk.auto_gain", two_sides::text(c.gain_setting)));
    const vexa::refc_obj<frame_counter> counter(new frame_counter);
    sound.notes.clear();
    on_worker([&] { sound.system->start_capture_(&session.program(), counter, true); });
    EXPECT_EQ(sound.notes.snapshot(), c.asked);
    on_worker([&] {
      ASSERT_TRUE(sound.system->capture_device());
      EXPECT_EQ(sound.system->capture_device()->id(), c.device);
    });
    // Either way the default microphone is what the capture hears.
    EXPECT_TRUE(vexa_testing::eventually([&] {
      sound.host->run_capture("mic");
      return counter->frames > 0;
    }));
    on_worker([&] { sound.system->stop_capture(counter); });
    on_worker([&] { EXPECT_FALSE(sound.system->capture_device()); });
  }
}

}  // namespace
