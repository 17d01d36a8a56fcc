/*
 * Each recorder implements one sink interface and turns the calls it gets into text lines in its
 * own journal, which a test then compares whole. Payloads such as packet bytes, formats and device
 * infos go into plain vectors beside the journal, guarded by the recorder's separate mutex. A test
 * that has the executor from the playback sink's opening can call drain on it, so that tasks
 * posted earlier have run before it reads what was recorded.
 */
#pragma once

// Sinks that record what devices and the audio system tell them, as lines
// a test compares, and a guard over a virtual host's devices.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio/device.h"
#include "audio/device_info.h"

namespace device_recorders {

// Lines in arrival order; any thread.
class journal {
public:
  void add(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads go on adding.
  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Matches whole lines: counting "closed" leaves out "closed with error".
  size_t count(const std::string& line) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  void clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class capture_recorder final : public brenlo::i_audio_capture_sink {
public:
  void device_opened(const std::string& id, const brenlo::shared_audio_format& format,
                     const vexa::executor&) override {
    events.add("opened " + id + " " + format->to_string());
  }
  void device_closed(const vexa::exception* error) override { events.add(error ? "closed with error" : "closed"); }
  void device_packet(const brenlo::audio_packet& packet) override {
    const std::lock_guard<std::mutex> lock(mutex);
    // Both vectors grow under one lock, so packets[i] and formats[i] describe the same packet.
    packets.push_back(packet.data.to_string());
    formats.push_back(packet.format->to_string());
  }
  size_t packet_count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }

  journal events;
  std::mutex mutex;
  std::vector<std::string> packets;
  std::vector<std::string> formats;
};

// Renders a ramp 1, 2, 3 ... of signed 16-bit samples.
class playback_recorder final : public brenlo::i_audio_playback_sink {
public:
  void device_opened(const std::string& id, const brenlo::shared_audio_format& format,
                     const vexa::executor& executor) override {
    events.add("opened " + id + " " + format->to_string());
    device_executor = executor;
  }
  void device_closed(const vexa::exception* error) override { events.add(error ? "closed with error" : "closed"); }
  void device_progress(uint32_t) override {}
  uint32_t render(void* buffer, uint32_t frames) override {
    auto* samples = static_cast<int16_t*>(buffer);
    // next carries over between calls: render of 3 frames gives 1, 2, 3 and a following render of
    // 2 gives 4, 5. One sample is written per frame, which fills the buffer of a mono format.
    // After 32767 the narrowing wraps to -32768.
    for (uint32_t i = 0; i < frames; ++i) samples[i] = int16_t(++next);
    rendered += frames;
    return frames;
  }

  journal events;
  vexa::executor device_executor;
  int next = 0;
  uint32_t rendered = 0;
};

class info_recorder final : public brenlo::i_audio_device_info_sink {
public:
  void volume_changed(int32_t old_volume, int32_t new_volume) override {
    events.add("volume " + std::to_string(old_volume) + " " + std::to_string(new_volume));
  }
  journal events;
};

}  // namespace device_recorders

#include <chrono>
#include <future>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"

namespace device_recorders {

// Runs an empty task on a serial executor and waits for it: everything
// posted before has run. False when it did not come within the bound.
inline bool drain(const vexa::executor& executor) {
  // The task shares ownership of the promise, so if the wait below times out and this function
  // returns, a task that runs late still sets a live promise.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  executor.execute(vexa::runnable_of([done] { done->set_value(); }));
  return ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Records the audio system's reports; attaches an info_recorder to every
// description it is told of.
class system_recorder final : public brenlo::i_audio_system_sink {
public:
  void system_started(const std::string& name) override { events.add("started " + name); }
  void device_added(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                    vexa::refc_obj<brenlo::i_audio_device_info_sink>* handle) override {
    events.add("added " + std::to_string(info->type()) + " " + info->id() + " " + info->name());
    // The same sink goes to the caller through handle and into infos, so a test can read the
    // volume lines of that device later.
    vexa::refc_obj<info_recorder> sink(new info_recorder);
    *handle = sink;
    const std::lock_guard<std::mutex> lock(mutex);
    // infos[i] belongs to added[i]. Removal only adds a line to the journal, so both vectors keep
    // their entries and indexes stay valid.
    infos.push_back(sink);
    added.push_back(info);
  }
  void device_removed(const vexa::refc_obj<brenlo::i_audio_device_info>& info) override {
    events.add("removed " + std::to_string(info->type()) + " " + info->id());
  }

  journal events;
  std::mutex mutex;
  std::vector<vexa::refc_obj<info_recorder>> infos;
  std::vector<vexa::refc_obj<brenlo::i_audio_device_info>> added;
};

}  // namespace device_recorders
