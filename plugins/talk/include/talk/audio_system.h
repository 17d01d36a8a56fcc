#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio/format.h"
#include "audio/processor.h"
#include "audio/stream_buffer.h"
#include "audio/system_mixer.h"
#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "talk/executors.h"

// The talk plug-in's one connection to the audio framework for the whole
// process: the platform's devices and the system mixer, the two executors
// all audio work runs on, the decoded ring and call tones, and the objects
// that want to know the playback device's format. Sessions' audio sockets
// start their call logic once it is initialised.

namespace talk {

// The decoded call and ring tones; format is never empty: 16-bit 16000 Hz
// mono until both tones decoded alike.
struct tone_set {
  brenlo::audio_format format;
  netbuf call_tone;
  netbuf ring_tone;
};
// Decodes the two WAV files into tones, logging how it went; a missing or
// undecodable file leaves the tones as silent as they were.
void decode_tones(const std::string& call_path, const std::string& ring_path, tone_set& tones);

class audio_system_recording_callback;

// Told the format of the playback device whenever one opens.
class audio_system_playback_callback : public virtual vexa::refc_obj_class {
public:
  virtual void on_device_format(const brenlo::audio_format& format) = 0;
};

class audio_system final : public vexa::refc_obj_class {
public:
  // Makes the platform audio system over its sink; empty when it cannot.
  using platform_factory = std::function<vexa::refc_obj<brenlo::i_audio_system>(
      const vexa::refc_obj<brenlo::i_audio_system_sink>& sink)>;
  // Makes the system mixer over the platform, as create_system_mixer does
  // and with its failures; tests put a mixer in between that notes what the
  // capture asks of the processing.
  using mixer_factory = std::function<vexa::refc_obj<brenlo::i_audio_system_mixer>(
      const vexa::refc_obj<brenlo::i_audio_system>& platform, const brenlo::audio_frame_format& frame_format,
      const vexa::refc_obj<brenlo::i_audio_system_mixer_sink>& sink)>;

  // The ring and call tones and the stream that plays them.
  class ringtone final : public audio_system_playback_callback {
  public:
    explicit ringtone(audio_system& system) : system_(system) {}
    // On the system's queue: the stream plays in the device's sample type
    // and rate with the tones' channel count; ready gets the generation.
    void on_device_format(const brenlo::audio_format& format) override;

    // The following run on the system's queue. start plays the call tone
    // (outgoing) or the ring tone, written again every 4000 ms, once the
    // playback device is open, or never when it does not open within
    // 10000 ms; a test start plays one second.
    void start(bool outgoing, bool test);
    void start_timer(bool outgoing, bool test, uint64_t for_generation);
    void give_up(uint64_t for_generation);
    void stop();

    tone_set tones;
    // The following belong to the system's queue.
    vexa::refc_obj<brenlo::i_audio_stream_buffer> buffer;
    vexa::refc_obj<brenlo::i_audio_playback_device_mixer_channel> channel;
    int64_t timer = -1;
    bool playing = false;
    // Ties each delayed step to the start that scheduled it.
    uint64_t generation = 0;
    // The generation once the device is open; all bits set when the wait
    // was given up or the tone stopped.
    vexa::fut<uint64_t> ready;

  private:
    audio_system& system_;
  };

  // The process's instance, made and its initialisation started on first
  // use.
  static vexa::refc_obj<audio_system> instance();
  // Where the instance made from now on takes its platform from; the
  // default is the framework's system on the process's audio host.
  static void set_platform_factory(platform_factory factory);
  // Where the instance made from now on takes its mixer from; the default
  // is the framework's system mixer.
  static void set_mixer_factory(mixer_factory factory);

  // Completed with true 200 ms after the mixer exists; pending for good
  // when the platform or the mixer cannot be made.
  vexa::fut<bool> initialised() const { return initialised_; }
  // Serial work over the host's scheduler pool: initialisation, notices,
  // listener bookkeeping.
  vexa::executor queue() { return queue_.as_executor(); }
  // A thread of its own: capture, playback and the media intake.
  vexa::executor worker() { return worker_.as_executor(); }

  // Both post to the queue and return at once. A listener added twice is
  // told twice; one removal removes every entry of it.
  void add_playback_listener(const vexa::refc_obj<audio_system_playback_callback>& listener);
  void remove_playback_listener(const vexa::refc_obj<audio_system_playback_callback>& listener);

  // Empty until the platform reported ready.
  vexa::refc_obj<brenlo::i_audio_system_mixer> mixer();
  vexa::refc_obj<brenlo::i_audio_system> platform();
  bool capture_computer();
  // The format each playback device was last opened with.
  std::map<std::string, brenlo::audio_format> device_formats();
  const vexa::refc_obj<ringtone>& tones() const { return ringtone_; }

  // On the worker: the talk settings' playback device, handed to the mixer
  // when it is not the selected one already; its id, empty without one.
  std::string select_playback_device();
  // The sample type, rate and channels the device last opened with, into
  // format; false for a device not opened yet.
  bool playback_device_format(const std::string& id, brenlo::audio_format& format);

  // Asks for the tone on behalf of requester once initialised. The tone
  // stops 300 ms after a stop request when no requester is left then: each
  // socket withdraws only its own request.
  void start_ringtone(const void* requester, bool outgoing, bool test);
  void stop_ringtone(const void* requester);

  // On the worker: joins callback to the capture of the settings' device
  // for session (none: the program's), opening it, or reopening it when
  // the device changed. Computer sound has no capture device here.
  void start_capture_(plugin_abi::session_program_ifc* session,
                      const vexa::refc_obj<audio_system_recording_callback>& callback, bool voip);
  // On the worker: every entry of callback goes; the last closes the device.
  void stop_capture(const vexa::refc_obj<audio_system_recording_callback>& callback);
  // On the worker: a processed packet of the capture, encoded once for all
  // callbacks unless muted; level, when not negative, goes to
  // "capture_power".
  void on_dsp_packet(const brenlo::audio_dsp_packet& packet, int32_t level, bool voip);

  // Read by the capture; written by the sockets and the audio test.
  std::atomic<bool> muted{false};
  std::atomic<bool> test_level{false};
  // The open capture's device, empty when none is open (the worker's).
  const vexa::refc_obj<brenlo::i_audio_device_info>& capture_device() const { return capture_device_; }

  // The format of everything the plug-in sends and plays: signed 16-bit,
  // 16000 Hz, mono.
  static brenlo::audio_format format() { return brenlo::audio_format(); }

private:
  class system_sink;
  class mixer_sink;
  class capture_sink;

  audio_system(platform_factory factory, mixer_factory mixers);
  ~audio_system() override;

  void init();
  void create_mixer();
  void playback_device_opened(const std::string& id, const brenlo::audio_format& format);
  void close_capture();

  const platform_factory factory_;
  const mixer_factory mixer_factory_;
  vexa::queued_executor queue_;
  vexa::single_thread_executor worker_{"talk audio worker"};
  const plugin_abi::state_ref talk_node_;
  vexa::fut<bool> initialised_;
  vexa::refc_obj<ringtone> ringtone_;

  std::mutex lock_;
  vexa::refc_obj<brenlo::i_audio_system> platform_;     // lock_
  vexa::refc_obj<brenlo::i_audio_system_mixer> mixer_;  // lock_
  bool capture_computer_ = false;                       // lock_
  std::mutex device_lock_;
  std::map<std::string, brenlo::audio_format> device_formats_;  // device_lock_
  vexa::refc_obj<brenlo::i_audio_device_info> playback_device_; // device_lock_
  // The queue's.
  std::vector<vexa::refc_obj<audio_system_playback_callback>> playback_listeners_;
  std::set<const void*> ring_requests_;
  // The worker's.
  std::vector<vexa::refc_obj<audio_system_recording_callback>> recording_callbacks_;
  vexa::refc_obj<brenlo::i_audio_codec> encoder_;
  vexa::refc_obj<brenlo::i_audio_capture> capture_channel_;
  vexa::refc_obj<brenlo::i_audio_device_info> capture_device_;
};

// The log of the plug-in's audio parts.
const vexa::errlog& audio_log();

// Where a shipped file lies: below the resources folder when there is one,
// else below "Resources" two levels above the executable when the file
// exists there, else the relative path, read from the working folder.
std::string resource_path(const std::string& folder, const std::string& file);
// The same for a given resources folder (may be empty) and executable path.
std::string resource_path_in(const std::string& resources, const std::string& executable, const std::string& folder,
                             const std::string& file);
// The program's resources folder: the executable's folder, unless tests
// named another one (an empty name takes none).
void set_resources_folder(const std::string* folder);

}  // namespace talk
