#pragma once

// A sound server inside the process, for tests: devices are declared and
// changed by calls, and the caller drives the I/O by running blocks, on its
// own thread, of the capture and playback units that are started.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_host/host.h"

namespace audio_host {

// The unit steps that a test can make fail.
enum class unit_step {
  create,
  set_device,
  set_callback,
  device_format,
  set_client_format,
  set_block_frames,
  block_frames,
  initialize,
  client_format,
  start,
};

struct virtual_device {
  std::string id;
  std::string name;
  direction dir = direction::capture;
  double rate = 16000;
  uint32_t channels = 1;
  // Without a master element, reading element 0 fails.
  bool master_volume = true;
  // What a capture device hears: a sine of this frequency (0 for silence)
  // at this share of full scale.
  double tone_hz = 0;
  double tone_level = 0.5;
  // With every_ms, the tone sounds only for the first burst_ms of every
  // every_ms, counted from the device's first frame, and is silent between,
  // as a voice that speaks up now and then.
  double burst_ms = 0;
  double every_ms = 0;
  // When not empty, what the capture device hears instead, looped
  // (-1.0 .. 1.0 at the device's rate).
  std::vector<float> recording;
};

class virtual_host final : public host {
public:
  virtual_host();
  ~virtual_host() override;

  // The device list changes as a program beside us would change it; the
  // device-list listeners are told.
  void add_device(const virtual_device& device);
  void remove_device(direction dir, const std::string& id);
  // An empty id leaves the direction without a default. Default listeners
  // are told.
  void set_default(direction dir, const std::string& id);
  // As another program would: every element of the device, then the
  // volume listeners.
  void set_volume_from_outside(direction dir, const std::string& id, float value);

  // Units made from now on fail at the step with failed, or none does.
  void fail_at(std::optional<unit_step> step);
  void set_units_available(bool available);
  void set_voice_available(bool available);
  // What a capture device hears also holds what the playback device
  // rendered delay_ms earlier, times gain (both at the same rate).
  void set_echo_path(const std::string& capture, const std::string& playback, uint32_t delay_ms, float gain);
  // Capture units grant this block size whatever they are asked.
  void grant_block_frames(std::optional<uint32_t> frames);
  // Units report this client format after it was set.
  void report_client_format(std::optional<stream_format> format);
  // Capture renders fail with failed.
  void fail_render(bool fail);

  // Runs one input callback of every started capture unit on the device, on
  // the calling thread, with its granted block size (or frames when given).
  // Returns the units run.
  int run_capture(const std::string& device, std::optional<uint32_t> frames = std::nullopt);
  // Runs one render callback of every started playback unit on the device
  // with a list of buffers buffers, each prefilled with 0x55 bytes, and
  // returns the list's bytes, buffer by buffer, of the last unit run (empty
  // when none ran).
  std::vector<std::vector<uint8_t>> run_playback(const std::string& device, uint32_t frames, uint32_t buffers = 1);
  // Every unit on the device stops and reports its failure, as when a
  // server ends.
  void fail_units(const std::string& device);
  // Started units on the device; units made and not yet destroyed.
  int running_units(const std::string& device) const;
  int live_units() const;

  std::string system_name() override;
  status list_devices(direction dir, std::vector<device_entry>& out) override;
  status default_device(direction dir, std::string& out) override;
  status volume(direction dir, const std::string& device, uint32_t element, float& out) override;
  status set_volume(direction dir, const std::string& device, uint32_t element, float value) override;
  uint64_t add_listener(const subject& what, std::function<void()> listener) override;
  void remove_listener(uint64_t token) override;
  bool has_units() override;
  bool voice_available() override;
  status new_capture_unit(std::unique_ptr<capture_unit>& out) override;
  status new_playback_unit(std::unique_ptr<playback_unit>& out) override;

  // Files the real-time pace writes, by device id.
  struct pacing_files {
    // What each playback unit on the device renders, signed 16-bit mono.
    std::map<std::string, std::string> outputs;
    // A line "FRAME NANOSECONDS" for each block the device's units took or
    // rendered: the device's frames before the block (a capture's since its
    // first, a playback's since the pace began) and the steady clock's time
    // the block was run, so that a reader in another process places each
    // sample on its clock.
    std::map<std::string, std::string> capture_times;
    std::map<std::string, std::string> playback_times;
  };
  // Runs every started unit in real time on a thread of its own, one
  // 20 ms block each per period, and writes the files named. Ends with the
  // host.
  void pace_in_real_time(const pacing_files& files);

  class state;

private:
  struct pacer;
  std::unique_ptr<pacer> pacer_;
  std::shared_ptr<state> state_;
};

// A virtual host as a file describes it (JSON): {"devices": [{"id": "mic",
// "name": "Microphone", "direction": "capture" or "playback", "default": 1,
// "tone_hz": 440 or "wav": "FILE", "burst_ms": 20, "every_ms": 500,
// "output": "FILE", "times": "FILE"}], "voice": 0}; a capture hears its
// tone (in bursts when "every_ms" is given) or the WAV file, looped, a
// playback's output is appended to its file, and "times" names the file of
// the device's block times. "voice": 0 offers no voice device, so that
// a program uses the plain devices. Throws std::invalid_argument with the
// reason for a text it cannot use.
struct virtual_config {
  std::vector<virtual_device> devices;
  // WAV files by capture device id, read when the host is made.
  std::map<std::string, std::string> recordings;
  virtual_host::pacing_files files;
  std::string default_capture, default_playback;
  bool voice = true;
};
virtual_config parse_virtual_config(const std::string& text);

// The samples of a 16-bit PCM WAV file of one or two channels, mixed to
// mono, and its rate. Throws std::invalid_argument for anything else.
std::vector<float> read_wav_pcm16(const std::string& bytes, uint32_t& rate);

}  // namespace audio_host
