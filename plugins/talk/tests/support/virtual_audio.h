#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "audio/audio_system.h"
#include "audio_host/virtual_host.h"
#include "base/tasks/task.h"
#include "talk/audio_engine.h"
#include "talk/audio_system.h"
#include "testing/support.h"
#include "two_sides.h"

// The test program's audio: the plug-in's one audio system on a virtual
// sound server inside the process, with a microphone and a speaker, made
// by the first call and initialised before it returns; the speaker is
// open by then.

namespace talk_fakes {

// Counts the encoded frames the capture hands a recording callback.
class frame_counter final : public talk::audio_system_recording_callback {
public:
  void on_captured_frame(const netbuf& frame, bool voip) override {
    if (!frame.empty() && voip) frames.fetch_add(1);
  }
  std::atomic<int> frames{0};
};

inline audio_host::virtual_device virtual_device(const std::string& id, audio_host::direction dir, double tone_hz = 0) {
  audio_host::virtual_device made;
  made.id = id;
  made.name = "Device " + id;
  made.dir = dir;
  made.tone_hz = tone_hz;
  return made;
}

struct virtual_audio {
  // One 20 ms period of every device, as a sound server runs them: the
  // speaker renders (the echo reference that the capture's processing
  // pairs each microphone frame with), then the microphones capture.
  void run_period() {
    host->run_playback("speaker", 320);
    host->run_capture("mic");
    host->run_capture("mic2");
  }

  std::shared_ptr<audio_host::virtual_host> host;
  vexa::refc_obj<talk::audio_system> system;
};

// Without a manual clock: the system's 200 ms pass on the real one.
inline virtual_audio& audio() {
  static virtual_audio* made = [] {
    two_sides::start_host();
    auto* audio = new virtual_audio;
    audio->host = std::make_shared<audio_host::virtual_host>();
    // Without the voice device every call plays on the speaker and records
    // the microphone alone.
    audio->host->set_voice_available(false);
    audio->host->add_device(virtual_device("mic", audio_host::direction::capture, 1000));
    audio->host->add_device(virtual_device("speaker", audio_host::direction::playback));
    audio->host->set_default(audio_host::direction::capture, "mic");
    audio->host->set_default(audio_host::direction::playback, "speaker");
    const std::shared_ptr<audio_host::virtual_host> host = audio->host;
    talk::audio_system::set_platform_factory(
        [host](const vexa::refc_obj<brenlo::i_audio_system_sink>& sink) { return brenlo::create_audio_system(host, sink); });
    audio->system = talk::audio_system::instance();
    vexa_testing::eventually([&] { return audio->system->initialised().status() != vexa::fut_pending; });
    // The speaker opens before any channel is made: the playback mixer
    // moves its channels onto the device's format on the device's
    // executor, which a channel made on another thread meanwhile races.
    const vexa::refc_obj<talk::audio_system> system = audio->system;
    const auto selected = vexa::start_call(system->worker(), [system] { return system->select_playback_device(); });
    selected.sync();
    const std::string device = selected.get();
    vexa_testing::eventually([&] { return system->device_formats().count(device) == 1; });
    return audio;
  }();
  return *made;
}

}  // namespace talk_fakes
