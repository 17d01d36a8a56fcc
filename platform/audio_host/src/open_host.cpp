/*
 * Picks the audio host for the process from an environment variable: a virtual host built from a
 * JSON file, or the PulseAudio one. The file's text becomes a config, each device that names a
 * recording gets its WAV samples, and the defaults and real-time pacing are set after that. A
 * virtual setup that cannot be read gives null and does not fall back to PulseAudio.
 */
#include <cstdlib>
#include <string>

#include "audio_host/host.h"
#include "audio_host/virtual_host.h"
#include "pulse_host.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace audio_host {

std::shared_ptr<host> open_host() {
  const char* chosen = std::getenv("QUOR_AUDIO_HOST");
  // With "virtual:devices.json" the prefix is found at position 0 and substr(8) leaves
  // "devices.json".
  if (chosen && std::string(chosen).rfind("virtual:", 0) == 0) {
    std::ifstream file(std::string(chosen).substr(8), std::ios::binary);
    if (!file) return nullptr;
    std::stringstream text;
    text << file.rdbuf();
    try {
      const virtual_config config = parse_virtual_config(text.str());
      auto host = std::make_shared<virtual_host>();
      host->set_voice_available(config.voice);
      // A copy, because the samples are put into it and the WAV file's rate replaces the config's.
      for (virtual_device device : config.devices) {
        const auto recording = config.recordings.find(device.id);
        if (recording != config.recordings.end()) {
          std::ifstream wav(recording->second, std::ios::binary);
          if (!wav) throw std::invalid_argument("cannot read " + recording->second);
          std::stringstream bytes;
          bytes << wav.rdbuf();
          uint32_t rate = 0;
          device.recording = read_wav_pcm16(bytes.str(), rate);
          device.rate = rate;
        }
        host->add_device(device);
      }
      if (!config.default_capture.empty()) host->set_default(direction::capture, config.default_capture);
      if (!config.default_playback.empty()) host->set_default(direction::playback, config.default_playback);
      host->pace_in_real_time(config.files);
      return host;
    } catch (const std::invalid_argument& error) {
      std::fprintf(stderr, "QUOR_AUDIO_HOST: %s\n", error.what());
      return nullptr;
    }
  }
  return open_pulse_host();
}

}  // namespace audio_host
