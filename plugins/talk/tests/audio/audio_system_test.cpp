/*
 * Checks the tone decoder and the resource lookup with tables of cases on temporary folders, then
 * takes the process's one audio system through a long run on a virtual host. In that run the order
 * matters: the clock, the sound files and the platform factory are in place before the first
 * instance() call. Much of the work happens on other threads, so the run waits with drain for the
 * system's queue and with eventually for the rest. Each later step builds on the devices and
 * listeners left by the one before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio_host/virtual_host.h"
#include "base/tasks/task.h"
#include "talk/audio_system.h"
#ifdef TALK_SOUNDS_DIR
#include "signals.h"
#endif
#include "talk/settings.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "two_sides.h"
#include "log_lines.h"
#include "virtual_audio.h"
#include "wav_file.h"

// The plug-in's audio system: the shipped tones, where they are looked
// for, and its life on a virtual sound server from the platform's start to
// the playback formats its listeners are told.

namespace {

// A sawtooth that climbs from -10000 to 9500 in steps of 500 and starts again after 40 samples, so
// it stays within 16 bits. Channels are interleaved: 2205 frames of stereo give 4410 samples.
std::vector<int16_t> tone(size_t frames, uint16_t channels) {
  std::vector<int16_t> samples(frames * channels);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 40) * 500 - 10000);
  return samples;
}

TEST(talk_audio_tones, decoding_keeps_a_format_only_when_both_tones_agree) {
  struct Case {
    const char* name;
    std::string call;  // the file's bytes; empty: no file
    std::string ring;
    const char* line;
    brenlo::audio_format format;
    size_t call_bytes;
  };
  const std::string mono16k = talk_fakes::wav_file(tone(1600, 1), 16000, 1);
  const std::string mono8k = talk_fakes::wav_file(tone(800, 1), 8000, 1);
  const std::string stereo = talk_fakes::wav_file(tone(2205, 2), 22050, 2);
  // The default format is also what the 16 kHz mono pair decodes to, so the stereo row is the one
  // that shows a decoded format being taken over.
  const brenlo::audio_format standard;
  const Case cases[] = {
      {"alike", mono16k, mono16k, "ringtone successfully decoded", standard, 3200},
      {"alike stereo", stereo, stereo, "ringtone successfully decoded", brenlo::audio_format(brenlo::sample_s16, 22050, 2),
       2205 * 4},
      {"rates differ", mono16k, mono8k, "ring and call audio format are not the same", standard, 3200},
      {"not a WAV file", mono16k, "RIFF garbage of no use", "cannot get decoded audio format", standard, 3200},
      {"missing file", mono16k, "", "error while trying to decode ringtone", standard, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    const std::string call = folder.file("call.wav");
    const std::string ring = folder.file("ring.wav");
    // Empty bytes write no file at all, which is how the "missing file" row gets a path that leads
    // nowhere.
    if (!c.call.empty()) vexa_testing::write_file(call, c.call);
    if (!c.ring.empty()) vexa_testing::write_file(ring, c.ring);
    vexa_testing::log_catcher logs;
    talk::tone_set tones;
    talk::decode_tones(call, ring, tones);
    EXPECT_TRUE(talk_fakes::logged(logs, "path to call sound: " + call));
    EXPECT_TRUE(talk_fakes::logged(logs, "path to ring sound: " + ring));
    EXPECT_TRUE(talk_fakes::logged(logs, c.line));
    EXPECT_EQ(tones.format, c.format) << tones.format.to_string();
    // 1600 mono samples of two bytes make 3200. The call tone is kept when the ring tone has
    // another rate or is garbage, but stays empty when the ring file is missing.
    EXPECT_EQ(tones.call_tone.size(), c.call_bytes);
  }
}

TEST(talk_audio_tones, a_resource_is_looked_for_in_the_resources_then_beside_the_bundle_then_here) {
  vexa_testing::temp_folder layout;
  // The program itself is not created; its path alone serves as the starting point. Two levels
  // above app/MacOS/program is app, where Resources is looked for.
  const std::string executable = layout.file("app/MacOS/program");
  std::filesystem::create_directories(layout.file("app/Resources/qml/sounds"));
  vexa_testing::write_file(layout.file("app/Resources/qml/sounds/there.wav"), "x");
  struct Case {
    const char* name;
    std::string resources;
    std::string folder;
    std::string file;
    std::string path;
  };
  // The /res rows show that a given resources folder is used without checking that the file
  // exists. Beside the bundle the file must be there: there.wav is found, while ring.wav falls
  // back to the working folder.
  const Case cases[] = {
      {"resources folder", "/res", "qml/sounds", "ring.wav", "/res/qml/sounds/ring.wav"},
      {"resources folder, no subfolder", "/res", "", "ring.wav", "/res/ring.wav"},
      {"two levels above the executable", "", "qml/sounds", "there.wav", layout.file("app/Resources/qml/sounds/there.wav")},
      {"nowhere: the working folder", "", "qml/sounds", "ring.wav", "qml/sounds/ring.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talk::resource_path_in(c.resources, executable, c.folder, c.file), c.path);
  }
  EXPECT_EQ(talk::resource_path_in("", "", "qml/sounds", "ring.wav"), "qml/sounds/ring.wav") << "no executable path";
}

#ifdef TALK_SOUNDS_DIR
TEST(talk_audio_tones, the_built_tones_decode_alike_and_sound_as_they_should) {
  vexa_testing::log_catcher logs;
  talk::tone_set tones;
  talk::decode_tones(std::string(TALK_SOUNDS_DIR) + "/call-16bit.wav", std::string(TALK_SOUNDS_DIR) + "/ring-16bit.wav",
                     tones);
  EXPECT_TRUE(talk_fakes::logged(logs, "ringtone successfully decoded"));
  EXPECT_EQ(tones.format, brenlo::audio_format());
  // 16000 samples of two bytes each.
  EXPECT_EQ(tones.call_tone.size(), 32000) << "one second";
  EXPECT_EQ(tones.ring_tone.size(), 32000);
  const std::vector<int16_t> call = signals::samples_of(tones.call_tone);
  const std::vector<int16_t> ring = signals::samples_of(tones.ring_tone);
  EXPECT_EQ(signals::peak_frequency(call, 16000, 300, 1000, 5), 425);
  // The ring tone mixes 650 and 850 Hz. The power at 425 Hz, the call tone's pitch, serves as the
  // floor that both must exceed a hundredfold.
  const double low = signals::power_at(ring, 650, 16000);
  const double high = signals::power_at(ring, 850, 16000);
  EXPECT_GT(low, 100 * signals::power_at(ring, 425, 16000));
  EXPECT_GT(high, 100 * signals::power_at(ring, 425, 16000));
  EXPECT_NEAR(low / high, 1.0, 0.2) << "both tones alike";
}
#endif

// Notes every playback format it is told.
class format_listener final : public talk::audio_system_playback_callback {
public:
  // Told from another thread than the one that reads the list, hence the lock.
  void on_device_format(const brenlo::audio_format& format) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    formats_.push_back(format);
  }
  // Returns a copy, so the caller can compare the formats without holding the lock.
  std::vector<brenlo::audio_format> formats() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return formats_;
  }

private:
  std::mutex mutex_;
  std::vector<brenlo::audio_format> formats_;
};

// Waits until everything posted to the system's queue before it has run.
void drain(talk::audio_system& system) { vexa::start_call(system.queue(), [] { return 0; }).sync(); }

// The process has one audio system, so its whole life is one case.
TEST(talk_audio_system, starts_on_the_platform_and_tells_its_listeners_every_playback_format) {
  two_sides::start_host();
  // Replaces the running time before the system exists, so that its 200 ms delay passes only when
  // the case advances the clock.
  vexa_testing::manual_clock clock;
  vexa_testing::temp_folder resources;
  const std::string sound = talk_fakes::wav_file(tone(1600, 1), 16000, 1);
  std::filesystem::create_directories(resources.file("qml/sounds"));
  vexa_testing::write_file(resources.file("qml/sounds/call-16bit.wav"), sound);
  vexa_testing::write_file(resources.file("qml/sounds/ring-16bit.wav"), sound);
  talk::set_resources_folder(&resources.path());

  auto host = std::make_shared<audio_host::virtual_host>();
  host->add_device(talk_fakes::virtual_device("mic", audio_host::direction::capture));
  host->add_device(talk_fakes::virtual_device("speaker", audio_host::direction::playback));
  // Differs from the speaker in rate and channels, so that the formats told later show which
  // device was opened.
  audio_host::virtual_device wide_device = talk_fakes::virtual_device("wide", audio_host::direction::playback);
  wide_device.rate = 48000;
  wide_device.channels = 2;
  host->add_device(wide_device);
  host->set_default(audio_host::direction::capture, "mic");
  host->set_default(audio_host::direction::playback, "wide");
  // Must be set before the first instance() call, which starts the system on this platform. The
  // lambda holds a share of the host and so keeps it alive.
  talk::audio_system::set_platform_factory(
      [host](const vexa::refc_obj<brenlo::i_audio_system_sink>& sink) { return brenlo::create_audio_system(host, sink); });

  vexa_testing::log_catcher logs;
  const vexa::refc_obj<talk::audio_system> system = talk::audio_system::instance();
  EXPECT_EQ(talk::audio_system::instance().raw(), system.raw()) << "one per process";
  ASSERT_TRUE(vexa_testing::eventually([&] { return static_cast<bool>(system->mixer()); }));
  drain(*system);
  EXPECT_TRUE(talk_fakes::logged(logs, "ringtone successfully decoded"));
  // 44 bytes are the WAV header; the samples after it are 3200 bytes.
  EXPECT_EQ(system->tones()->tones.ring_tone.size(), sound.size() - 44);
  EXPECT_EQ(two_sides::host_root().get("talk.settings.devices.audio.capture_computer").to_javascript(), "0");
  // The platform announces its devices (the voice device "system" beside
  // each direction's own) on a thread of its own.
  EXPECT_TRUE(vexa_testing::eventually([] {
    // Index 0 counts the capture side, "mic" and "system"; index 1 the playback side, "speaker",
    // "wide" and "system".
    return talk::settings::instance()->audio_device_count(0) == 2 && talk::settings::instance()->audio_device_count(1) == 3;
  })) << talk::settings::instance()->audio_device_count(0) << " " << talk::settings::instance()->audio_device_count(1);

  // Sockets start their call logic 200 ms after the mixer exists.
  clock.advance(199);
  // Gives work that is already due its turn; without it, a start that came too early could still
  // look pending.
  drain(*system);
  EXPECT_EQ(system->initialised().status(), vexa::fut_pending);
  clock.advance(1);
  ASSERT_TRUE(vexa_testing::eventually([&] { return system->initialised().status() != vexa::fut_pending; }));
  EXPECT_TRUE(system->initialised().get());
  EXPECT_TRUE(talk_fakes::logged(logs, "init done"));

  const vexa::refc_obj<format_listener> twice(new format_listener);
  // The same listener is entered twice on purpose of the counts below: one opened device brings
  // two notes, two devices bring four.
  system->add_playback_listener(twice);
  system->add_playback_listener(twice);
  audio_host::stream_format wide;
  wide.rate = 48000;
  wide.channels = 2;
  host->report_client_format(wide);
  system->mixer()->set_playback_device(system->platform()->default_playback_device());
  ASSERT_TRUE(vexa_testing::eventually([&] { return twice->formats().size() == 2; }));
  // Takes back the reported 48 kHz stereo format, so that the speaker is not announced with it.
  host->report_client_format(std::nullopt);
  host->set_default(audio_host::direction::playback, "speaker");
  // The new default must have reached the platform first, or the next line would open "wide"
  // again.
  ASSERT_TRUE(vexa_testing::eventually([&] { return system->platform()->default_playback_device()->id() == "speaker"; }));
  system->mixer()->set_playback_device(system->platform()->default_playback_device());
  ASSERT_TRUE(vexa_testing::eventually([&] { return twice->formats().size() == 4; }));
  const std::vector<brenlo::audio_format> told = twice->formats();
  EXPECT_EQ(told[0], told[1]);
  EXPECT_EQ(told[2], told[3]);
  EXPECT_EQ(told[0].rate, 48000u);
  EXPECT_EQ(told[2].rate, 16000u);
  // The formats are kept by device id, so "wide" still has its entry after the change to
  // "speaker".
  const auto formats = system->device_formats();
  ASSERT_EQ(formats.count("wide"), 1u);
  EXPECT_EQ(formats.at("wide"), told[0]);
  EXPECT_EQ(formats.at("speaker"), told[2]);
  EXPECT_TRUE(talk_fakes::logged(logs, "Audio playback device opened: wide"));
  EXPECT_TRUE(talk_fakes::logged(logs, "Audio playback device opened: speaker"));
  drain(*system);
  ASSERT_EQ(system->tones()->ready.status(), vexa::fut_set) << "the ring tone listens too";
  EXPECT_EQ(system->tones()->ready.get(), 0u);

  // One removal takes both entries; a listener added after it is told.
  system->remove_playback_listener(twice);
  const vexa::refc_obj<format_listener> later(new format_listener);
  system->add_playback_listener(later);
  host->set_default(audio_host::direction::playback, "wide");
  ASSERT_TRUE(vexa_testing::eventually([&] { return system->platform()->default_playback_device()->id() == "wide"; }));
  system->mixer()->set_playback_device(system->platform()->default_playback_device());
  ASSERT_TRUE(vexa_testing::eventually([&] { return later->formats().size() == 1; }));
  // Checked after the later listener has its note, when this opening is known to have been
  // announced; four notes then prove the removal.
  EXPECT_EQ(twice->formats().size(), 4u);
  // The system outlives this case, so it is left without a playback device and without the case's
  // temporary folder.
  system->mixer()->set_playback_device({});
  talk::set_resources_folder(nullptr);
}

}  // namespace
