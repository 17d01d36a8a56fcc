/*
 * Runs the plug-in's shared sound: instance() posts init() to queue(), which decodes the ring
 * tones and makes the platform; the platform's start notice then posts create_mixer(), and
 * initialised_ is set a little after the mixer exists. Captured packets go from the mixer through
 * capture_sink to the worker, where on_dsp_packet encodes each once and hands it to the recording
 * callbacks. Playback openings are stored under device_lock_ and passed to listeners on queue().
 * lock_ guards platform_, mixer_ and capture_computer_, while the capture fields have no lock and
 * rely on their users running on the worker.
 */
#include "talk/audio_system.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "audio/speex_codec.h"
#include "audio/wav_decoder.h"
#include "talk/audio_engine.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/plugin-host/plugin_abi.h"
#include "talk/settings.h"

namespace talk {

namespace {

// Allocated and never deleted, so it can still be locked while static objects are destroyed. It
// guards the held instance and both factory slots.
std::mutex& instance_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Held to the end of the process: sockets and tasks still reach it while
// static objects go.
vexa::refc_obj<audio_system>& held_instance() {
  static auto* held = new vexa::refc_obj<audio_system>;
  return *held;
}

// The default is built on first use, so a replacement does not depend on the order of static
// initialisation. Callers hold instance_lock().
audio_system::platform_factory& factory_slot() {
  static audio_system::platform_factory factory = [](const vexa::refc_obj<brenlo::i_audio_system_sink>& sink) {
    return brenlo::create_audio_system(sink);
  };
  return factory;
}

audio_system::mixer_factory& mixer_factory_slot() {
  static audio_system::mixer_factory factory = [](const vexa::refc_obj<brenlo::i_audio_system>& platform,
                                                  const brenlo::audio_frame_format& frame_format,
                                                  const vexa::refc_obj<brenlo::i_audio_system_mixer_sink>& sink) {
    return brenlo::create_system_mixer(platform, frame_format, sink);
  };
  return factory;
}

std::mutex resources_lock;
// An unset override and an empty one differ: unset means the executable's folder, while an empty
// string makes resource_path_in move on to its later choices.
std::optional<std::string> resources_override;  // resources_lock

// Gives an empty string instead of throwing when the link cannot be read, for example where /proc
// is not mounted. Callers treat empty as unknown.
std::string executable_path() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.string();
}

// The override wins; otherwise it is the folder holding the executable, so /opt/app/bin/talk gives
// /opt/app/bin. The lock is released before the file system is asked.
std::string resources_folder() {
  {
    const std::lock_guard<std::mutex> hold(resources_lock);
    if (resources_override) return *resources_override;
  }
  const std::string exe = executable_path();
  return exe.empty() ? std::string() : std::filesystem::path(exe).parent_path().string();
}

// Throws when the file cannot be opened, which decode_tones turns into a log line. Binary mode
// keeps the bytes as they are on disk.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vexa::exception("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

const vexa::errlog& audio_log() {
  static const vexa::errlog log("talk plugin audio");
  return log;
}

// Tries three places in order. A non-empty resources folder is taken without looking whether the
// file exists. Next comes a Resources folder beside the executable's own: /opt/app/bin/talk with
// folder "sounds" and file "a.wav" gives /opt/app/Resources/sounds/a.wav, used if that is a
// regular file. Last is the relative path, which the system resolves against the working
// directory.
std::string resource_path_in(const std::string& resources, const std::string& executable, const std::string& folder,
                             const std::string& file) {
  const std::string relative = folder.empty() ? file : folder + "/" + file;
  if (!resources.empty()) return resources + "/" + relative;
  if (!executable.empty()) {
    const std::string candidate =
        std::filesystem::path(executable).parent_path().parent_path().string() + "/Resources/" + relative;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return relative;
}

// resources_folder() already falls back to the executable's folder, so the Resources candidate of
// resource_path_in comes into play here when the override is set to an empty string.
std::string resource_path(const std::string& folder, const std::string& file) {
  return resource_path_in(resources_folder(), executable_path(), folder, file);
}

// Copies the string, so the caller may free it afterwards. Null removes the override and brings
// back the executable's folder.
void set_resources_folder(const std::string* folder) {
  const std::lock_guard<std::mutex> hold(resources_lock);
  if (folder) {
    resources_override = *folder;
  } else {
    resources_override.reset();
  }
}

// The platform's notices in the plug-in's terms.
class audio_system::system_sink final : public brenlo::i_audio_system_sink {
public:
  // Takes a counted reference, so the system lives at least as long as the platform keeps this
  // sink.
  explicit system_sink(audio_system& system) : system_(&system) {}

  void system_started(const std::string& name) override {
    bool computer = false;
    {
      // The flag is copied out under the lock, and the state node is written after the lock is
      // released.
      const std::lock_guard<std::mutex> hold(system_->lock_);
      // Only that platform offers the computer's sound as a capture.
      if (name == "Windows Core Audio") system_->capture_computer_ = true;
      computer = system_->capture_computer_;
    }
    system_->talk_node_.set_int("settings.devices.audio.capture_computer", computer ? 1 : 0);
    // The mixer is made in a posted task, not here: this notice can arrive while init() is still
    // inside the factory, before platform_ is stored, and create_mixer reads platform_.
    const vexa::refc_obj<audio_system> system = system_;
    vexa::start_call(system->queue(), [system] { system->create_mixer(); });
  }

  void device_added(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                    vexa::refc_obj<brenlo::i_audio_device_info_sink>* handle) override {
    // The handle may be null when the caller wants no device notices. The sink put there keeps a
    // reference to the device for as long as it lives.
    if (handle) *handle = vexa::refc_obj<brenlo::i_audio_device_info_sink>(new quiet_device_sink(info));
    settings::instance()->manage_audio_devices(info, true);
  }

  void device_removed(const vexa::refc_obj<brenlo::i_audio_device_info>& info) override {
    settings::instance()->manage_audio_devices(info, false);
  }

private:
  // A device's own notices change nothing of the plug-in's.
  class quiet_device_sink final : public brenlo::i_audio_device_info_sink {
  public:
    explicit quiet_device_sink(vexa::refc_obj<brenlo::i_audio_device_info> device) : device_(std::move(device)) {}
    void volume_changed(int32_t, int32_t) override {}

  private:
    const vexa::refc_obj<brenlo::i_audio_device_info> device_;
  };

  const vexa::refc_obj<audio_system> system_;
};

class audio_system::mixer_sink final : public brenlo::i_audio_system_mixer_sink {
public:
  explicit mixer_sink(audio_system& system) : system_(&system) {}

  // A null format is passed on as a default-constructed one, so the device still gets its entry
  // and the listeners are still told.
  void playback_device_opened(const std::string& device_id, const brenlo::shared_audio_format& format) override {
    system_->playback_device_opened(device_id, format ? *format : brenlo::audio_format());
  }

  // A null error is an ordinary close. The device's entry in device_formats_ is left alone, so
  // playback_device_format still answers with the last format reported.
  void playback_device_closed(const vexa::exception* error) override {
    if (error) {
      audio_log().log(vexa::fmt("Audio playback device closed: %1%").add(error->what()).str());
    } else {
      audio_log().log("Audio playback device closed");
    }
  }

private:
  const vexa::refc_obj<audio_system> system_;
};

// Hands every processed packet of the open capture to the worker.
class audio_system::capture_sink final : public brenlo::i_audio_dsp_capture_sink {
public:
  capture_sink(audio_system& system, vexa::refc_obj<brenlo::i_audio_device_info> device, bool voip)
      : system_(&system), device_(std::move(device)), voip_(voip) {}

  void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {
    audio_log().log("sink capture audio opened");
  }
  void device_closed(const vexa::exception*) override { audio_log().log("sink capture audio closed!"); }
  void dsp_frame(const brenlo::audio_dsp_packet& packet) override {
    // -1 stands for "no level wanted": on_dsp_packet publishes levels from 0 upwards and skips
    // negative ones. The device is therefore asked for its level only during a test.
    const int32_t level = system_->test_level ? static_cast<int32_t>(device_->level()) : -1;
    // The packet is refilled for the next frame.
    brenlo::audio_dsp_packet copy{packet.format, netbuf::from_string(packet.data.to_string()), packet.metrics};
    // The task captures its own values and a reference to the system, not this sink, because the
    // sink may be gone with its channel before the worker gets to the packet.
    const vexa::refc_obj<audio_system> system = system_;
    const bool voip = voip_;
    vexa::start_call(system->worker(), [system, copy, level, voip] { system->on_dsp_packet(copy, level, voip); });
  }

private:
  const vexa::refc_obj<audio_system> system_;
  const vexa::refc_obj<brenlo::i_audio_device_info> device_;
  const bool voip_;
};

// Moves to the queue, where start() and stop() also work on the ringtone, and then releases a
// start that was waiting for a device.
void audio_system::ringtone::on_device_format(const brenlo::audio_format& device) {
  const vexa::refc_obj<ringtone> self(this);
  vexa::start_call(system_.queue(), [self, device] {
    // The tones are written as decoded; the stream converts them into what
    // the device's mixer reads. Taking the device's format as the tones'
    // own would read 16-bit samples as the device's, at its rate.
    if (self->buffer) {
      // Sample type and rate come from the device, the channel count from the tones. With mono
      // 16-bit tones at 44100 and a stereo float device at 48000, the output becomes mono float at
      // 48000.
      self->buffer->set_output_format(brenlo::audio_format(device.sample_type, device.rate, self->tones.format.channels));
    }
    // The future can be set once. A second device opening, or one after give_up(), finds it
    // settled and must leave it so.
    if (self->ready.status() == vexa::fut_pending) self->ready.set(self->generation);
  });
}

// Does no device work. That waits for init(), because the sinks made there take counted references
// to this object, which needs an owner first.
audio_system::audio_system(platform_factory factory, mixer_factory mixers)
    : factory_(std::move(factory)),
      mixer_factory_(std::move(mixers)),
      queue_(vexa::scheduler_pool()),
      talk_node_(plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()).child("talk")) {
  ringtone_ = vexa::refc_obj<ringtone>(new ringtone(*this));
}

audio_system::~audio_system() = default;

// Returns at once, with the platform and mixer possibly still to come. Code that needs the mixer
// chains itself on initialised(). The lock makes sure that two first callers share one object and
// one init().
vexa::refc_obj<audio_system> audio_system::instance() {
  const std::lock_guard<std::mutex> hold(instance_lock());
  vexa::refc_obj<audio_system>& held = held_instance();
  if (held) return held;
  held = vexa::refc_obj<audio_system>(new audio_system(factory_slot(), mixer_factory_slot()));
  const vexa::refc_obj<audio_system> system = held;
  vexa::start_call(system->queue(), [system] { system->init(); });
  return held;
}

// The instance copies the factory when it is constructed, so a replacement must be set before the
// first instance() call to have any effect on it.
void audio_system::set_platform_factory(platform_factory factory) {
  const std::lock_guard<std::mutex> hold(instance_lock());
  factory_slot() = std::move(factory);
}

void audio_system::set_mixer_factory(mixer_factory factory) {
  const std::lock_guard<std::mutex> hold(instance_lock());
  mixer_factory_slot() = std::move(factory);
}

// Meant to run on the queue. A repeated call returns once platform_ is stored, so the ringtone is
// not listed twice.
void audio_system::init() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (platform_) return;
  }
  // The ringtone is listed before the platform exists, so it cannot miss the first device opening.
  // The list is changed directly because this already runs on the queue.
  playback_listeners_.push_back(ringtone_);
  decode_tones(resource_path("qml/sounds", "call-16bit.wav"), resource_path("qml/sounds", "ring-16bit.wav"),
               ringtone_->tones);
  // The platform reports system_started while it is being made.
  vexa::refc_obj<brenlo::i_audio_system> platform = factory_(vexa::refc_obj<brenlo::i_audio_system_sink>(new system_sink(*this)));
  // Locked only after the factory has returned. system_started takes lock_ as well, possibly
  // inside that call, and holding a std::mutex across it would deadlock.
  const std::lock_guard<std::mutex> hold(lock_);
  platform_ = std::move(platform);
}

// Lets no exception out. Success shows in tones.format, which is set last: after a failure it
// keeps its earlier value, and ringtone::start refuses to play while its sample size is 0 bits.
void decode_tones(const std::string& call_path, const std::string& ring_path, tone_set& tones) {
  try {
    audio_log().log(vexa::fmt("path to call sound: %1%").add(call_path).str());
    audio_log().log(vexa::fmt("path to ring sound: %1%").add(ring_path).str());
    const vexa::refc_obj<brenlo::i_wav_decoder> call_decoder = brenlo::create_wav_decoder();
    const vexa::refc_obj<brenlo::i_wav_decoder> ring_decoder = brenlo::create_wav_decoder();
    netbuf call_file;
    call_file.append(read_file(call_path));
    netbuf ring_file;
    ring_file.append(read_file(ring_path));
    call_decoder->process(call_file, tones.call_tone);
    ring_decoder->process(ring_file, tones.ring_tone);
    if (!call_decoder->ready() || !ring_decoder->ready()) {
      audio_log().log("cannot get decoded audio format");
    } else if (call_decoder->format() != ring_decoder->format()) {
      audio_log().log("ring and call audio format are not the same");
    } else {
      tones.format = call_decoder->format();
      audio_log().log("ringtone successfully decoded");
    }
  } catch (...) {
    audio_log().log("error while trying to decode ringtone");
  }
}

// If this fails, initialised_ stays pending and whatever is chained on it keeps waiting. A later
// start notice may then try again, since only a settled initialised_ ends the method early.
void audio_system::create_mixer() {
  if (initialised_.status() != vexa::fut_pending) return;
  audio_log().log("creating mixer");
  const brenlo::audio_frame_format frame_format(format(), 320);
  vexa::refc_obj<brenlo::i_audio_system> platform;
  {
    // lock_ covers just the copy, so the factory and the mixer's own notices run without it.
    const std::lock_guard<std::mutex> hold(lock_);
    platform = platform_;
  }
  vexa::refc_obj<brenlo::i_audio_system_mixer> mixer;
  try {
    mixer = mixer_factory_(platform, frame_format,
                           vexa::refc_obj<brenlo::i_audio_system_mixer_sink>(new mixer_sink(*this)));
  } catch (const vexa::exception& e) {
    audio_log().log(vexa::fmt("cannot create mixer: %1%").add(e.what()).str());
    return;
  }
  if (!mixer) return;
  // The capture start sets both per device later.
  mixer->set_auto_gain(true);
  mixer->set_echo_cancelation(true);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    mixer_ = mixer;
  }
  audio_log().log("audio system initialized");
  const vexa::refc_obj<audio_system> self(this);
  // The deadline is the present relative time plus 200 ms. The status is checked again inside the
  // task, because two start notices within those 200 ms would both pass the check at the top and
  // schedule two tasks, and the future can be set once.
  vexa::schedule_task_executor(vexa::relative_time() + 200, vexa::stt_absolute, queue(), vexa::runnable_of([self] {
                                 audio_log().log("init done");
                                 if (self->initialised_.status() == vexa::fut_pending) self->initialised_.set(true);
                               }));
}

// The format is stored before the listeners' task is posted, so a listener that asks
// playback_device_format finds this device. Opening the same id again overwrites its entry.
void audio_system::playback_device_opened(const std::string& id, const brenlo::audio_format& format) {
  audio_log().log(vexa::fmt("Audio playback device opened: %1%").add(id).str());
  {
    const std::lock_guard<std::mutex> hold(device_lock_);
    device_formats_[id] = format;
  }
  const vexa::refc_obj<audio_system> self(this);
  vexa::start_call(queue(), [self, format] {
    // A copy: a listener may add or remove listeners while it is told.
    const auto listeners = self->playback_listeners_;
    for (const auto& listener : listeners) listener->on_device_format(format);
  });
}

// The list has no lock; it is changed and copied on the queue. A new listener is not told of
// devices already open and has to ask playback_device_format for those.
void audio_system::add_playback_listener(const vexa::refc_obj<audio_system_playback_callback>& listener) {
  const vexa::refc_obj<audio_system> self(this);
  vexa::start_call(queue(), [self, listener] { self->playback_listeners_.push_back(listener); });
}

void audio_system::remove_playback_listener(const vexa::refc_obj<audio_system_playback_callback>& listener) {
  const vexa::refc_obj<audio_system> self(this);
  vexa::start_call(queue(), [self, listener] {
    // Entries are compared by address. Since adding does not look for duplicates, a listener added
    // twice loses both entries here.
    std::erase_if(self->playback_listeners_, [&](const auto& entry) { return entry.raw() == listener.raw(); });
  });
}

// Null until create_mixer has succeeded. The reference returned keeps the mixer alive after the
// lock is released.
vexa::refc_obj<brenlo::i_audio_system_mixer> audio_system::mixer() {
  const std::lock_guard<std::mutex> hold(lock_);
  return mixer_;
}

vexa::refc_obj<brenlo::i_audio_system> audio_system::platform() {
  const std::lock_guard<std::mutex> hold(lock_);
  return platform_;
}

bool audio_system::capture_computer() {
  const std::lock_guard<std::mutex> hold(lock_);
  return capture_computer_;
}

// Call it on the worker, where packets are handled too. All callbacks share one capture: a new
// callback joins the open device, and a changed preference moves everyone to the new one. With
// voip false no device is found, and the callback is not added either.
void audio_system::start_capture_(plugin_abi::session_program_ifc* session,
                                  const vexa::refc_obj<audio_system_recording_callback>& callback, bool voip) {
  try {
    bool system_device = false;
    // No loopback device is offered here, so computer sound finds none.
    const vexa::refc_obj<brenlo::i_audio_device_info> device =
        voip ? settings::instance()->get_preferred_audio_capture_device(session, &system_device)
             : vexa::refc_obj<brenlo::i_audio_device_info>();
    if (!device) {
      audio_log().log(vexa::fmt("no capture device info voip:%1%").add(voip ? "1" : "0").str());
      return;
    }
    audio_log().log(
        vexa::fmt("capture device is set to %1% voip:%2%").add(device->name()).add(voip ? "1" : "0").str());
    if (callback) {
      // Compared by address. A callback listed twice would receive each frame twice.
      if (std::find_if(recording_callbacks_.begin(), recording_callbacks_.end(),
                       [&](const auto& entry) { return entry.raw() == callback.raw(); }) != recording_callbacks_.end()) {
        audio_log().log("attempting to add duplicate capture transport");
      } else {
        recording_callbacks_.push_back(callback);
      }
    }
    if (capture_device_) {
      // The same device stays open with the gain and echo settings it was started with. Id, type
      // and name must all match.
      if (capture_device_->id() == device->id() && capture_device_->type() == device->type() &&
          capture_device_->name() == device->name()) {
        return;
      }
      // This drops the channel, encoder and device but keeps the callbacks, so those already
      // recording carry on with the new device.
      close_capture();
    }
    // Reached with an empty list when the callback is null and nobody is recording, so there is no
    // one to open a device for.
    if (recording_callbacks_.empty()) return;
    const vexa::refc_obj<brenlo::i_audio_system_mixer> mixer = this->mixer();
    if (system_device) {
      // The voice device cancels its own echo.
      mixer->set_echo_cancelation(false);
      mixer->set_auto_gain(false);
    } else {
      mixer->set_echo_cancelation(settings::instance()->echo_cancelation(session));
      mixer->set_auto_gain(settings::instance()->auto_gain(session));
    }
    encoder_ = brenlo::create_speex_encoder();
    capture_channel_ = mixer->create_capture(
        device, vexa::refc_obj<brenlo::i_audio_dsp_capture_sink>(new capture_sink(*this, device, voip)));
    // Stored only once create_capture has returned. If that throws, capture_device_ stays empty
    // and the next call tries again instead of taking the device for open; the callback remains
    // listed meanwhile.
    capture_device_ = device;
    audio_log().log(vexa::fmt("opened capture: %1% %2%").add(device->name()).add(voip ? "voip" : "loopback").str());
  } catch (const vexa::exception& e) {
    audio_log().log(vexa::fmt("failed to start audio capture: %1%").add(e.what()).str());
  }
}

// The device stays open while another callback is listed. Stopping a callback that was never added
// does no harm: with nothing open, close_capture returns at its first check.
void audio_system::stop_capture(const vexa::refc_obj<audio_system_recording_callback>& callback) {
  std::erase_if(recording_callbacks_, [&](const auto& entry) { return entry.raw() == callback.raw(); });
  if (recording_callbacks_.empty()) close_capture();
}

// encoder_ marks that a capture was begun. It is set before the channel, so after a failed
// create_capture it can be present without one, which is why the channel is checked separately.
void audio_system::close_capture() {
  if (!encoder_) return;
  // The mixer closes the device with its last capture.
  if (capture_channel_) capture_channel_->close();
  capture_channel_.reset();
  encoder_.reset();
  capture_device_.reset();
}

// The level is published before the check below, so the meter also moves while muted or with no
// callbacks.
void audio_system::on_dsp_packet(const brenlo::audio_dsp_packet& packet, int32_t level, bool voip) {
  if (level >= 0) talk_node_.set_int("capture_power", level);
  // Packets posted before stop_capture can still arrive after it. By then the list is empty and
  // encoder_ is gone, so this return also keeps the encoder from being used when null.
  if (muted || recording_callbacks_.empty()) return;
  netbuf frame;
  // Encoded once for all callbacks, so they share one encoder state and receive the same bytes.
  encoder_->process(packet.data, frame);
  // A copy: a callback may leave the list while it is told.
  const auto callbacks = recording_callbacks_;
  for (const auto& callback : callbacks) callback->on_captured_frame(frame, voip);
}

// Returns the chosen device's id, or an empty string when there is none. Call it after
// initialised() is set, because a changed device goes straight to the mixer.
std::string audio_system::select_playback_device() {
  const vexa::refc_obj<brenlo::i_audio_device_info> chosen = settings::instance()->get_preferred_audio_playback_device();
  if (!chosen) return {};
  const std::string id = chosen->id();
  {
    const std::lock_guard<std::mutex> hold(device_lock_);
    // The mixer is left alone when the id has not changed, so repeated ringtone starts do not set
    // the same device again.
    if (playback_device_ && playback_device_->id() == id) return id;
    playback_device_ = chosen;
  }
  mixer()->set_playback_device(chosen);
  audio_log().log(vexa::fmt("playback device is set to %1%").add(chosen->name()).str());
  return id;
}

// False means that the device has not reported an opening yet, and format is then left untouched.
bool audio_system::playback_device_format(const std::string& id, brenlo::audio_format& format) {
  const std::lock_guard<std::mutex> hold(device_lock_);
  const auto found = device_formats_.find(id);
  if (found == device_formats_.end()) return false;
  format.sample_type = found->second.sample_type;
  format.rate = found->second.rate;
  format.channels = found->second.channels;
  return true;
}

// Returns a copy, so the caller can walk it without the lock while devices go on opening.
std::map<std::string, brenlo::audio_format> audio_system::device_formats() {
  const std::lock_guard<std::mutex> hold(device_lock_);
  return device_formats_;
}

}  // namespace talk
