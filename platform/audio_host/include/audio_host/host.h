#pragma once

// The sound server as the audio framework's back end sees it: a list of
// devices per direction, the default devices, per-device volume, and units
// that capture from or play to one device. Every step returns a status
// (0 for success) that the back end turns into its own failure text.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace audio_host {

using status = int32_t;
inline constexpr status ok = 0;
// What a backend returns for a step it was told to fail, or for a device
// that is not there.
inline constexpr status failed = -1;

enum class direction : uint32_t { capture = 0, playback = 1 };

struct device_entry {
  std::string id;
  // What a person reads; may be empty, and then the device is not offered.
  std::string name;
};

// Layout of a unit's samples. The flag bits are those a format
// description of the framework's devices uses.
struct stream_format {
  static constexpr uint32_t flag_float = 0x1;
  static constexpr uint32_t flag_signed = 0x4;
  static constexpr uint32_t flag_packed = 0x8;
  static constexpr uint32_t flag_non_interleaved = 0x20;

  double rate = 16000;
  uint32_t flags = flag_signed | flag_packed | flag_non_interleaved;
  uint32_t bits = 16;
  uint32_t channels = 1;
};

// One block of samples: the unit renders into it or plays from it.
struct audio_buffer {
  uint32_t channels = 1;
  uint32_t byte_size = 0;
  void* data = nullptr;
};
using buffer_list = std::vector<audio_buffer>;

// What a listener watches. Volume events name a device of a direction; the
// others name neither.
enum class event { default_capture, default_playback, device_list, volume };

struct subject {
  event kind = event::device_list;
  direction dir = direction::capture;
  std::string device;
};

// Steps shared by both units. Calls come from one thread at a time; the
// callbacks run on the host's I/O thread until stop returns.
class unit {
public:
  virtual ~unit() = default;
  virtual status set_device(const std::string& id) = 0;
  // The device's own format.
  virtual status device_format(stream_format& out) = 0;
  // The format the unit hands over or takes; the host converts.
  virtual status set_client_format(const stream_format& format) = 0;
  virtual status client_format(stream_format& out) = 0;
  virtual status initialize() = 0;
  virtual status start() = 0;
  // After it returns no callback runs.
  virtual status stop() = 0;
  virtual status uninitialize() = 0;
  // Told once, on the host's notification thread, when the unit stopped
  // for good on its own: the device went away or the server ended.
  virtual void set_failure_callback(std::function<void()> callback) = 0;
};

class capture_unit : public unit {
public:
  // Told that frames frames are ready; it fetches them with render.
  using input_callback = std::function<status(uint32_t frames)>;
  virtual status set_input_callback(input_callback callback) = 0;
  // Frames per block asked for and read back as granted.
  virtual status set_block_frames(uint32_t frames) = 0;
  virtual status block_frames(uint32_t& out) = 0;
  // Inside the input callback: copies the ready block into the first buffer
  // of list and sets its byte size.
  virtual status render(uint32_t frames, buffer_list& list) = 0;
};

class playback_unit : public unit {
public:
  // Fills the buffers of list (one or two, each with its byte size) with
  // the next frames frames.
  using render_callback = std::function<status(uint32_t frames, buffer_list& list)>;
  virtual status set_render_callback(render_callback callback) = 0;
};

class host {
public:
  virtual ~host() = default;
  // Told to the system sink when the audio system starts.
  virtual std::string system_name() = 0;

  virtual status list_devices(direction dir, std::vector<device_entry>& out) = 0;
  virtual status default_device(direction dir, std::string& out) = 0;

  // Element 0 is the device's overall level, 1 and 2 its first two
  // channels; 1.0 is full scale.
  virtual status volume(direction dir, const std::string& device, uint32_t element, float& out) = 0;
  virtual status set_volume(direction dir, const std::string& device, uint32_t element, float value) = 0;

  // The listener runs on the host's notification thread. Removal waits for
  // a call in progress on another thread, so the listener's owner may go
  // once it returns.
  virtual uint64_t add_listener(const subject& what, std::function<void()> listener) = 0;
  virtual void remove_listener(uint64_t token) = 0;

  // false when the host cannot make units at all.
  virtual bool has_units() = 0;
  // false when the voice device is not to be offered on this host.
  virtual bool voice_available() = 0;
  virtual status new_capture_unit(std::unique_ptr<capture_unit>& out) = 0;
  virtual status new_playback_unit(std::unique_ptr<playback_unit>& out) = 0;
};

// The host of this process: the virtual device that QUOR_AUDIO_HOST names
// as "virtual:FILE", else the sound server; empty when there is none.
std::shared_ptr<host> open_host();

}  // namespace audio_host
