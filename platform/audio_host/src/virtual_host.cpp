/*
 * Simulates audio devices in memory and creates capture and playback units that work on them. One
 * shared state holds the devices, listeners, echo paths and forced failures; the host and its
 * units each keep a shared_ptr to it. Units make no callbacks by themselves: run_capture,
 * run_playback or the pacing thread looks up the running units on a device and calls them under
 * io_mutex. A capture callback fetches its samples through the unit's render, while a playback
 * callback fills the buffers it is handed. A unit takes part only after initialize and then start,
 * and it is found by the device id it was set to.
 */
#include "audio_host/virtual_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

namespace audio_host {
namespace {

// Adding an id that already exists updates this entry in place, so capture_frames and rendered
// carry on while the volumes are reset.
struct device_state {
  virtual_device device;
  // Elements 1 .. channels (at most 2); element 0 exists with a master.
  std::vector<float> channel_volume;
  // Holds the average of the channels after set_volume, or the value given from outside.
  float master = 1.0f;
  // Frames generated so far, so that a tone runs on across blocks.
  uint64_t capture_frames = 0;
  // Every mono sample a playback unit rendered, for echo paths.
  std::vector<float> rendered;
};

// Mixes what a playback device rendered into a capture device, whose id is the key in echo_paths.
struct echo_path {
  std::string playback;
  uint32_t delay_ms = 0;
  float gain = 0;
};

struct listener_entry {
  subject what;
  std::function<void()> call;
};

// Only volume subjects compare the device and direction. A listener for the device list hears of
// changes in both directions, whatever device its subject names.
bool same_subject(const subject& a, const subject& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != event::volume) return true;
  return a.dir == b.dir && a.device == b.device;
}

// The division comes first: 16 bits on two channels give 16 / 8 * 2 = 4 bytes.
uint32_t bytes_per_frame(const stream_format& format) { return format.bits / 8 * format.channels; }

// Whether a capture's tone sounds at the frame: always, or inside a burst.
bool sounding(const virtual_device& device, uint64_t frame, double rate) {
  if (device.every_ms <= 0) return true;
  // At 16000 frames a second, 20 ms of every 100 ms give a period of 1600 and a burst of 320.
  // Frame 1700 is at 100 in its period and sounds; frame 1920 is at 320 and is silent.
  const auto period = uint64_t(std::llround(device.every_ms * rate / 1000));
  const auto burst = uint64_t(std::llround(device.burst_ms * rate / 1000));
  // A period that rounds to zero frames counts as steady, which also keeps the remainder from
  // dividing by zero.
  return period == 0 || frame % period < burst;
}

// The sample code tells float from integer by bits alone, so 32-bit integers have to be refused
// here.
bool client_format_supported(const stream_format& format) {
  const bool is_float = (format.flags & stream_format::flag_float) != 0;
  return format.rate > 0 && format.channels > 0 && format.channels <= 2 &&
         ((is_float && format.bits == 32) || (!is_float && format.bits == 16));
}

}  // namespace

// Owned jointly, so a unit that outlives the host can still take itself out of the sets. Where two
// of the locks are needed, io_mutex comes before devices_mutex: run_capture holds the first while
// render takes the second. The mutexes are recursive so that a callback can call back into the
// host on its own thread.
class virtual_host::state {
public:
  mutable std::recursive_mutex devices_mutex;
  // Keyed by direction and id, so a capture and a playback device may share an id.
  std::map<std::pair<direction, std::string>, device_state> devices;
  // Kept in insertion order, as a server lists devices.
  std::vector<std::pair<direction, std::string>> order;
  // Indexed by the direction's numeric value. An empty id means there is no default.
  std::string defaults[2];

  // One forced failure for the whole host: it hits existing units as well as new ones.
  std::optional<unit_step> failing_step;
  bool units_available = true;
  bool voice_available = true;
  std::map<std::string, echo_path> echo_paths;
  std::optional<uint32_t> granted_frames;
  std::optional<stream_format> reported_format;
  bool render_fails = false;

  // Held while a callback runs and while a unit starts or stops, so that
  // stop returning means no callback runs.
  mutable std::recursive_mutex io_mutex;
  // Plain pointers, which the base constructor adds and the base destructor removes. A unit is in
  // live while it exists and in running only between start and stop.
  std::set<class virtual_unit_base*> live;
  std::set<class virtual_unit_base*> running;

  std::recursive_mutex listeners_mutex;
  std::map<uint64_t, listener_entry> listeners;
  uint64_t next_token = 1;

  // Calls the listeners on the caller's thread in the order they were added, since tokens rise and
  // the map sorts by them. The lock is held throughout, so remove_listener on another thread waits
  // until the round is over.
  void notify(const subject& what) {
    const std::lock_guard<std::recursive_mutex> lock(listeners_mutex);
    // A listener may remove itself or others; walk a copy of the tokens.
    std::vector<uint64_t> tokens;
    for (const auto& [token, entry] : listeners) {
      if (same_subject(entry.what, what)) tokens.push_back(token);
    }
    for (const uint64_t token : tokens) {
      // Looked up again, because a listener called earlier in this round may have removed this
      // one.
      const auto found = listeners.find(token);
      if (found != listeners.end()) found->second.call();
    }
  }

  // The pointer holds only until the device is erased, so callers keep devices_mutex for as long
  // as they use it.
  device_state* find(direction dir, const std::string& id) {
    const auto found = devices.find({dir, id});
    return found == devices.end() ? nullptr : &found->second;
  }
};

// Common base of both unit kinds, so that one set can hold them; its virtual destructor makes
// possible the dynamic_cast that tells them apart. It stays outside the unnamed namespace because
// state declares it as a class of audio_host.
class virtual_unit_base {
public:
  explicit virtual_unit_base(std::shared_ptr<virtual_host::state> host) : host_(std::move(host)) {
    const std::lock_guard<std::recursive_mutex> lock(host_->io_mutex);
    host_->live.insert(this);
  }
  virtual ~virtual_unit_base() {
    const std::lock_guard<std::recursive_mutex> lock(host_->io_mutex);
    host_->running.erase(this);
    host_->live.erase(this);
  }

  // An empty optional equals no step, so nothing fails unless fail_at asked for it.
  status step(unit_step s) const { return host_->failing_step == s ? failed : ok; }

  // Keeps the id and not a pointer, so that a device removed later is simply not found at the next
  // lookup. A failed call leaves the earlier device set.
  status do_set_device(const std::string& id, direction dir) {
    if (step(unit_step::set_device) != ok) return failed;
    const std::lock_guard<std::recursive_mutex> lock(host_->devices_mutex);
    if (!host_->find(dir, id)) return failed;
    device_ = id;
    return ok;
  }
  status do_device_format(stream_format& out, direction dir) {
    if (step(unit_step::device_format) != ok) return failed;
    const std::lock_guard<std::recursive_mutex> lock(host_->devices_mutex);
    const device_state* device = host_->find(dir, device_);
    if (!device) return failed;
    // Starting from a default format drops whatever the caller had in out; rate and channels are
    // the only fields taken from the device.
    out = stream_format{};
    out.rate = device->device.rate;
    out.channels = device->device.channels;
    return ok;
  }
  status do_set_client_format(const stream_format& format) {
    if (step(unit_step::set_client_format) != ok || !client_format_supported(format)) return failed;
    client_ = format;
    return ok;
  }
  status do_client_format(stream_format& out) {
    if (step(unit_step::client_format) != ok) return failed;
    // A unit that reports another format works in it from then on.
    if (host_->reported_format) client_ = *host_->reported_format;
    out = client_;
    return ok;
  }
  status do_initialize() {
    if (step(unit_step::initialize) != ok) return failed;
    initialized_ = true;
    return ok;
  }
  // Refused before initialize and again after uninitialize. Starting a running unit changes
  // nothing, as running is a set.
  status do_start() {
    if (step(unit_step::start) != ok || !initialized_) return failed;
    const std::lock_guard<std::recursive_mutex> lock(host_->io_mutex);
    host_->running.insert(this);
    return ok;
  }
  // Waits for a callback on another thread by taking io_mutex, while a callback may stop its own
  // unit. A unit that is not running also gets ok, and no forced failure applies.
  status do_stop() {
    const std::lock_guard<std::recursive_mutex> lock(host_->io_mutex);
    host_->running.erase(this);
    return ok;
  }
  status do_uninitialize() {
    initialized_ = false;
    return ok;
  }

  void do_set_failure(std::function<void()> callback) { failure_ = std::move(callback); }
  // Stops the unit and tells its owner, once.
  void fail() {
    // Stopping comes first, so the owner hears of a unit that no longer gets blocks.
    do_stop();
    // The exchange empties failure_ before the call. A callback that sets a new one therefore does
    // not lose it, and the local variable keeps the running one alive.
    if (auto callback = std::exchange(failure_, nullptr)) callback();
  }

  const std::string& device() const { return device_; }
  const stream_format& client() const { return client_; }

protected:
  std::shared_ptr<virtual_host::state> host_;
  std::string device_;
  stream_format client_;
  bool initialized_ = false;
  std::function<void()> failure_;
};

namespace {

// The steps both units share, on the device of their direction.
template <class unit_kind, direction dir>
class virtual_unit_steps : public unit_kind, public virtual_unit_base {
public:
  using virtual_unit_base::virtual_unit_base;

  // The direction comes from the template argument, so a capture unit never finds a playback
  // device, even one with the same id.
  status set_device(const std::string& id) override { return do_set_device(id, dir); }
  status device_format(stream_format& out) override { return do_device_format(out, dir); }
  status set_client_format(const stream_format& format) override { return do_set_client_format(format); }
  status client_format(stream_format& out) override { return do_client_format(out); }
  status initialize() override { return do_initialize(); }
  status start() override { return do_start(); }
  status stop() override { return do_stop(); }
  status uninitialize() override { return do_uninitialize(); }
  void set_failure_callback(std::function<void()> callback) override { do_set_failure(std::move(callback)); }
};

// A block takes two steps: run passes a frame count to the owner's callback, and that callback
// asks render for the samples. If it does not, the device's capture position stays where it was.
class virtual_capture_unit final : public virtual_unit_steps<capture_unit, direction::capture> {
public:
  using virtual_unit_steps::virtual_unit_steps;


  status set_input_callback(input_callback callback) override {
    if (step(unit_step::set_callback) != ok) return failed;
    callback_ = std::move(callback);
    return ok;
  }
  status set_block_frames(uint32_t frames) override {
    if (step(unit_step::set_block_frames) != ok) return failed;
    frames_ = frames;
    return ok;
  }
  status block_frames(uint32_t& out) override {
    if (step(unit_step::block_frames) != ok) return failed;
    // A granted size wins over the requested one: with 512 asked for and 480 granted, this gives
    // 480.
    out = host_->granted_frames.value_or(frames_);
    return ok;
  }

  // Makes one mono value per frame, from the recording or the tone plus any echo, and copies it to
  // each client channel. On failure nothing is written and the capture position does not move.
  status render(uint32_t frames, buffer_list& list) override {
    if (host_->render_fails || list.empty()) return failed;
    const uint32_t frame_bytes = bytes_per_frame(client_);
    // Multiplied in 64 bits, so that a huge frame count cannot wrap round to a small size and pass
    // the check below.
    const uint64_t wanted = uint64_t{frames} * frame_bytes;
    if (wanted > list[0].byte_size) return failed;
    const std::lock_guard<std::recursive_mutex> lock(host_->devices_mutex);
    device_state* device = host_->find(direction::capture, device_);
    if (!device) return failed;
    // Phase advance per frame in radians. A tone of 1000 Hz at rate 16000 gives 2 * pi / 16, so a
    // cycle takes 16 frames.
    const double step = 2 * std::numbers::pi * device->device.tone_hz / client_.rate;
    const auto path = host_->echo_paths.find(device_);
    // Null without a path, or when its playback device is gone; the capture then goes on without
    // an echo.
    const device_state* echo_source =
        path == host_->echo_paths.end() ? nullptr : host_->find(direction::playback, path->second.playback);
    // Milliseconds become samples at the client's rate: 100 ms at 16000 are 1600 samples.
    const int64_t delay = path == host_->echo_paths.end() ? 0 : int64_t(path->second.delay_ms) * int64_t(client_.rate) / 1000;
    for (uint32_t i = 0; i < frames; ++i) {
      // The position belongs to the device, so units on the same device share it, and a block one
      // of them takes moves it on for the others.
      const uint64_t frame = device->capture_frames + i;
      const auto& recording = device->device.recording;
      // A recording replaces the tone and loops, one sample per frame: with 8000 samples, frame
      // 8001 reads sample 1.
      double value = recording.empty() ? (sounding(device->device, frame, client_.rate)
                                              ? device->device.tone_level * std::sin(step * double(frame))
                                              : 0.0)
                                       : double(recording[size_t(frame % recording.size())]);
      if (echo_source) {
        // Signed, because early frames lie before the delay. With a delay of 1600, frame 1599
        // gives -1 and has no echo, and frame 1600 reads sample 0. Positions not rendered yet add
        // nothing either.
        const int64_t at = int64_t(device->capture_frames + i) - delay;
        if (at >= 0 && at < int64_t(echo_source->rendered.size())) value += path->second.gain * echo_source->rendered[size_t(at)];
      }
      // A tone and its echo can add up to more than full scale, which would overflow the 16-bit
      // conversion below.
      value = std::clamp(value, -1.0, 1.0);
      for (uint32_t c = 0; c < client_.channels; ++c) {
        // Channels are interleaved: with two of them, frame 3 fills indexes 6 and 7.
        const size_t at = size_t{i} * client_.channels + c;
        if (client_.bits == 32) {
          static_cast<float*>(list[0].data)[at] = float(value);
        } else {
          static_cast<int16_t*>(list[0].data)[at] = int16_t(std::lround(value * 32767));
        }
      }
    }
    // Moved on after the loop, which adds i to the old position.
    device->capture_frames += frames;
    // Reports the bytes filled. A list reused for a larger block needs its size set again, or the
    // check above refuses it.
    list[0].byte_size = uint32_t(wanted);
    return ok;
  }

  // A unit without a callback returns ok and captures nothing.
  status run(uint32_t frames) { return callback_ ? callback_(frames) : ok; }
  uint32_t granted() const { return host_->granted_frames.value_or(frames_); }

private:
  input_callback callback_;
  uint32_t frames_ = 512;
};

class virtual_playback_unit final : public virtual_unit_steps<playback_unit, direction::playback> {
public:
  using virtual_unit_steps::virtual_unit_steps;


  status set_render_callback(render_callback callback) override {
    if (step(unit_step::set_callback) != ok) return failed;
    callback_ = std::move(callback);
    return ok;
  }

  status run(uint32_t frames, buffer_list& list) {
    // Called before devices_mutex is taken, so a slow callback does not hold up calls about
    // devices.
    const status result = callback_ ? callback_(frames, list) : ok;
    const std::lock_guard<std::recursive_mutex> lock(host_->devices_mutex);
    device_state* device = host_->find(direction::playback, device_);
    // Kept only for an echo path, so that a long run holds nothing else.
    const bool heard = std::any_of(host_->echo_paths.begin(), host_->echo_paths.end(),
                                   [&](const auto& path) { return path.second.playback == device_; });
    if (device && heard && !list.empty()) {
      for (uint32_t i = 0; i < frames; ++i) {
        // Index of the frame's first channel, the only one kept, since echoes are mono.
        const size_t at = size_t{i} * client_.channels;
        device->rendered.push_back(client_.bits == 32 ? static_cast<const float*>(list[0].data)[at]
                                                      : static_cast<const int16_t*>(list[0].data)[at] / 32768.0f);
      }
    }
    return result;
  }

private:
  render_callback callback_;
};

// The blocks the last started playback unit on the device rendered, and
// that unit's client format in format.
std::vector<std::vector<uint8_t>> render(virtual_host::state& state, const std::string& device, uint32_t frames,
                                         uint32_t buffers, stream_format& format) {
  const std::lock_guard<std::recursive_mutex> lock(state.io_mutex);
  std::vector<std::vector<uint8_t>> result;
  // Walks a copy, since a callback may start or stop units and so change running during the loop.
  for (virtual_unit_base* base : std::vector<virtual_unit_base*>(state.running.begin(), state.running.end())) {
    auto* unit = dynamic_cast<virtual_playback_unit*>(base);
    if (!unit || unit->device() != device || !state.running.count(base)) continue;
    const uint32_t size = frames * bytes_per_frame(unit->client());
    // The filling is not zero, so bytes a callback leaves alone differ from silence it wrote.
    std::vector<std::vector<uint8_t>> blocks(buffers, std::vector<uint8_t>(size, 0x55));
    buffer_list list;
    // The list points into blocks, which must keep their storage until run returns. The move
    // afterwards hands that storage on without copying.
    for (auto& block : blocks) list.push_back({unit->client().channels, size, block.data()});
    unit->run(frames, list);
    result = std::move(blocks);
    format = unit->client();
  }
  return result;
}

// A rendered block as the output files hold it, signed 16-bit mono: the
// first channel of each frame, so that a unit on float samples or on two
// channels writes what it plays and not its bytes.
std::vector<int16_t> mono16(const std::vector<uint8_t>& block, const stream_format& format) {
  const uint32_t frame_bytes = bytes_per_frame(format);
  std::vector<int16_t> samples;
  // With zero bytes per frame the loop below would never advance.
  if (frame_bytes == 0) return samples;
  // Stops at the last whole frame and drops a shorter rest.
  for (size_t at = 0; at + frame_bytes <= block.size(); at += frame_bytes) {
    if (format.bits == 32) {
      float value = 0;
      std::memcpy(&value, block.data() + at, sizeof value);
      samples.push_back(int16_t(std::lround(std::clamp(double(value), -1.0, 1.0) * 32767)));
    } else {
      int16_t value = 0;
      std::memcpy(&value, block.data() + at, sizeof value);
      samples.push_back(value);
    }
  }
  return samples;
}

}  // namespace

// The flag is atomic because the destructor sets it while the thread reads it.
struct virtual_host::pacer {
  std::atomic<bool> ending{false};
  std::thread thread;
};

virtual_host::virtual_host() : state_(std::make_shared<state>()) {}

virtual_host::~virtual_host() {
  if (pacer_) {
    // Set before the join, or the join would never return. The thread reads it once per tick, so
    // destruction may take the rest of a tick. It also uses this host's members and must end
    // before they go.
    pacer_->ending = true;
    pacer_->thread.join();
  }
}

// Drives the devices from one thread, as a sound card's clock would. Only the first call counts; a
// later one returns without using its files.
void virtual_host::pace_in_real_time(const pacing_files& files) {
  if (pacer_) return;
  // Assigned before the thread starts, since the thread reads ending through it.
  pacer_ = std::make_unique<pacer>();
  pacer_->thread = std::thread([this, files] {
    const auto opened = [](const std::map<std::string, std::string>& paths) {
      std::map<std::string, std::ofstream> out;
      for (const auto& [id, path] : paths) out[id].open(path, std::ios::binary | std::ios::app);
      return out;
    };
    std::map<std::string, std::ofstream> outputs = opened(files.outputs);
    std::map<std::string, std::ofstream> capture_times = opened(files.capture_times);
    std::map<std::string, std::ofstream> playback_times = opened(files.playback_times);
    // Writes a block's first frame and a steady clock time in nanoseconds, which cannot be
    // compared with the time of day. Ids without a file are skipped.
    const auto stamp = [](std::map<std::string, std::ofstream>& times, const std::string& id, uint64_t frame,
                          std::chrono::steady_clock::time_point at) {
      const auto file = times.find(id);
      if (file == times.end()) return;
      file->second << frame << ' ' << std::chrono::nanoseconds(at.time_since_epoch()).count() << '\n';
      file->second.flush();
    };
    std::map<std::string, uint64_t> played_frames;
    auto next = std::chrono::steady_clock::now();
    while (!pacer_->ending) {
      // Counted from the last deadline and not from now, so time spent in callbacks does not add
      // up. After a late tick the sleep returns at once until the schedule is caught up.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      std::vector<std::pair<direction, std::string>> keys;
      {
        const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
        // Copied so that callbacks run without devices_mutex and may add or remove devices.
        keys = state_->order;
      }
      for (const auto& [dir, id] : keys) {
        const auto now = std::chrono::steady_clock::now();
        if (dir == direction::capture) {
          uint64_t frame = 0;
          {
            const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
            const device_state* device = state_->find(dir, id);
            if (!device) continue;
            // Read before run_capture moves it, so the stamp names the block's first frame.
            frame = device->capture_frames;
          }
          if (run_capture(id) > 0) stamp(capture_times, id, frame, now);
          continue;
        }
        stream_format format;
        const auto blocks = render(*state_, id, 320, 1, format);
        // Without a running unit nothing is written and the frame count stands still.
        if (blocks.empty()) continue;
        // Counted per device id from zero, so a unit that takes over from another continues the
        // count.
        uint64_t& frame = played_frames[id];
        stamp(playback_times, id, frame, now);
        frame += 320;
        const auto file = outputs.find(id);
        if (file != outputs.end()) {
          const std::vector<int16_t> samples = mono16(blocks[0], format);
          file->second.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
          file->second.flush();
        }
      }
    }
  });
}

void virtual_host::add_device(const virtual_device& device) {
  {
    const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
    const auto key = std::make_pair(device.dir, device.id);
    // Has to come before the lookup below, which creates the entry. A device added again keeps its
    // place in the list.
    if (!state_->devices.count(key)) state_->order.push_back(key);
    device_state& entry = state_->devices[key];
    entry.device = device;
    entry.channel_volume.assign(std::min<uint32_t>(device.channels, 2), 1.0f);
    entry.master = 1.0f;
  }
  // Sent once the lock is released; a listener that asks for the devices already finds the change.
  state_->notify({event::device_list, device.dir, device.id});
}

// Units on the device are not stopped. A capture render fails from then on, until a device with
// that id is added again.
void virtual_host::remove_device(direction dir, const std::string& id) {
  {
    const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
    const auto key = std::make_pair(dir, id);
    state_->devices.erase(key);
    std::erase(state_->order, key);
  }
  state_->notify({event::device_list, dir, id});
}

// The id is not checked against the devices, so a default may be set before its device is added.
void virtual_host::set_default(direction dir, const std::string& id) {
  {
    const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
    state_->defaults[static_cast<uint32_t>(dir)] = id;
  }
  state_->notify({dir == direction::capture ? event::default_capture : event::default_playback, dir, id});
}

void virtual_host::set_volume_from_outside(direction dir, const std::string& id, float value) {
  {
    const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
    device_state* device = state_->find(dir, id);
    // An unknown device changes nothing and sends no event.
    if (!device) return;
    std::fill(device->channel_volume.begin(), device->channel_volume.end(), value);
    device->master = value;
  }
  state_->notify({event::volume, dir, id});
}

// An empty optional lifts the failure.
void virtual_host::fail_at(std::optional<unit_step> step) { state_->failing_step = step; }
void virtual_host::set_units_available(bool available) { state_->units_available = available; }
void virtual_host::grant_block_frames(std::optional<uint32_t> frames) { state_->granted_frames = frames; }
void virtual_host::report_client_format(std::optional<stream_format> format) { state_->reported_format = format; }
void virtual_host::fail_render(bool fail) { state_->render_fails = fail; }

// Returns how many units were called, whether or not their callbacks succeeded. Without a frame
// count each unit gets its own block size.
int virtual_host::run_capture(const std::string& device, std::optional<uint32_t> frames) {
  const std::lock_guard<std::recursive_mutex> lock(state_->io_mutex);
  int runs = 0;
  for (virtual_unit_base* base : std::vector<virtual_unit_base*>(state_->running.begin(), state_->running.end())) {
    auto* unit = dynamic_cast<virtual_capture_unit*>(base);
    if (!unit || unit->device() != device || !state_->running.count(base)) continue;
    unit->run(frames.value_or(unit->granted()));
    ++runs;
  }
  return runs;
}

std::vector<std::vector<uint8_t>> virtual_host::run_playback(const std::string& device, uint32_t frames,
                                                              uint32_t buffers) {
  stream_format format;
  return render(*state_, device, frames, buffers, format);
}

// Goes through live and not running, so units that were never started are told of the failure too.
void virtual_host::fail_units(const std::string& device) {
  std::vector<virtual_unit_base*> failing;
  {
    const std::lock_guard<std::recursive_mutex> lock(state_->io_mutex);
    for (virtual_unit_base* unit : state_->live) {
      if (unit->device() == device) failing.push_back(unit);
    }
  }
  // Called with io_mutex released, so an owner's callback does not hold up the other units.
  for (virtual_unit_base* unit : failing) unit->fail();
}

int virtual_host::running_units(const std::string& device) const {
  const std::lock_guard<std::recursive_mutex> lock(state_->io_mutex);
  return int(std::count_if(state_->running.begin(), state_->running.end(),
                           [&](const virtual_unit_base* unit) { return unit->device() == device; }));
}

int virtual_host::live_units() const {
  const std::lock_guard<std::recursive_mutex> lock(state_->io_mutex);
  return int(state_->live.size());
}

std::string virtual_host::system_name() { return "LINUX VIRTUAL"; }

// Replaces the contents of out; having no devices in that direction is still ok.
status virtual_host::list_devices(direction dir, std::vector<device_entry>& out) {
  const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
  out.clear();
  for (const auto& key : state_->order) {
    if (key.first == dir) out.push_back({key.second, state_->devices.at(key).device.name});
  }
  return ok;
}

status virtual_host::default_device(direction dir, std::string& out) {
  const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
  const std::string& id = state_->defaults[static_cast<uint32_t>(dir)];
  if (id.empty()) return failed;
  out = id;
  return ok;
}

// Element 0 is the master, and elements 1 and 2 read channel_volume[0] and [1].
status virtual_host::volume(direction dir, const std::string& device, uint32_t element, float& out) {
  const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
  const device_state* entry = state_->find(dir, device);
  if (!entry) return failed;
  if (element == 0) {
    if (!entry->device.master_volume) return failed;
    out = entry->master;
    return ok;
  }
  if (element > entry->channel_volume.size()) return failed;
  out = entry->channel_volume[element - 1];
  return ok;
}

status virtual_host::set_volume(direction dir, const std::string& device, uint32_t element, float value) {
  {
    const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
    device_state* entry = state_->find(dir, device);
    // The master cannot be set directly. The size test also turns away a device without channels,
    // so the average below never divides by zero.
    if (!entry || element == 0 || element > entry->channel_volume.size()) return failed;
    entry->channel_volume[element - 1] = value;
    float sum = 0;
    for (const float v : entry->channel_volume) sum += v;
    // With two channels at 1.0, setting element 1 to 0.5 makes the master 0.75.
    entry->master = sum / float(entry->channel_volume.size());
  }
  state_->notify({event::volume, dir, device});
  return ok;
}

uint64_t virtual_host::add_listener(const subject& what, std::function<void()> listener) {
  const std::lock_guard<std::recursive_mutex> lock(state_->listeners_mutex);
  const uint64_t token = state_->next_token++;
  state_->listeners.emplace(token, listener_entry{what, std::move(listener)});
  return token;
}

// An unknown token is ignored.
void virtual_host::remove_listener(uint64_t token) {
  const std::lock_guard<std::recursive_mutex> lock(state_->listeners_mutex);
  state_->listeners.erase(token);
}

bool virtual_host::has_units() { return state_->units_available; }
bool virtual_host::voice_available() { return state_->voice_available; }
void virtual_host::set_voice_available(bool available) { state_->voice_available = available; }

void virtual_host::set_echo_path(const std::string& capture, const std::string& playback, uint32_t delay_ms,
                                 float gain) {
  const std::lock_guard<std::recursive_mutex> lock(state_->devices_mutex);
  // A capture device has one path, and a second call replaces it. Neither device has to exist yet.
  state_->echo_paths[capture] = {playback, delay_ms, gain};
}

// On failure out keeps what it held. The unit shares the state and is registered as live from its
// construction.
status virtual_host::new_capture_unit(std::unique_ptr<capture_unit>& out) {
  if (state_->failing_step == unit_step::create) return failed;
  out = std::make_unique<virtual_capture_unit>(state_);
  return ok;
}

status virtual_host::new_playback_unit(std::unique_ptr<playback_unit>& out) {
  if (state_->failing_step == unit_step::create) return failed;
  out = std::make_unique<virtual_playback_unit>(state_);
  return ok;
}

}  // namespace audio_host
