#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/playback_mixer.h"
#include "audio/processor.h"
#include "audio/stream_buffer.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "talk/audio_system.h"
#include "talk/media_packet.h"

// A session's end of the audio path: every frame the capture encodes goes
// to the peer as one media packet, and the peer's media packets are
// decoded and played by one of two playback objects, voice or computer
// sound. Each frame either way is also offered to the session recording.

namespace talk {

// Handed every encoded frame of a capture it joined.
class audio_system_recording_callback : public virtual vexa::refc_obj_class {
public:
  virtual void on_captured_frame(const netbuf& frame, bool voip) = 0;
};

// The two playback objects of an engine or of the audio test.
class audio_engine_playback : public virtual vexa::refc_obj_class {
public:
  // One played stream. Every operation runs on the system's worker.
  class playback final : public audio_system_playback_callback {
  public:
    explicit playback(vexa::refc_obj<audio_system> system);
    ~playback() override;

    // Posts the device's format to a running jitter buffer.
    void on_device_format(const brenlo::audio_format& format) override;

    // Makes what is missing of decoder, jitter buffer and channel; true
    // when it plays afterwards.
    bool start();
    // Closes the channel and drops channel, jitter buffer and decoder.
    void stop();
    // Decodes one received frame and queues its samples, only while
    // started.
    void feed(const netbuf& frame);
    // Cuts samples into 20 ms frames for the jitter buffer; empty samples
    // stand for a lost frame, which the jitter buffer conceals.
    void queue(const netbuf& samples);

    bool started() const { return jitter_buffer_ && channel_ && decoder_; }
    uint16_t sequence() const { return sequence_; }
    size_t pending_bytes() const { return static_cast<size_t>(pending_.size()); }
    const vexa::refc_obj<brenlo::i_audio_stream_jitter_buffer>& jitter_buffer() const { return jitter_buffer_; }

    // Bytes of one 20 ms frame: 320 samples of 16 bits, mono.
    static constexpr uint32_t frame_bytes = 640;

  private:
    const vexa::refc_obj<audio_system> system_;
    vexa::refc_obj<brenlo::i_audio_codec> decoder_;
    vexa::refc_obj<brenlo::i_audio_playback_device_mixer_channel> channel_;
    uint16_t sequence_ = 1;
    vexa::refc_obj<brenlo::i_audio_stream_jitter_buffer> jitter_buffer_;
    netbuf pending_;
  };

  audio_engine_playback();
  ~audio_engine_playback() override;

  // On the worker: one media packet with its tag taken off. Throws
  // vexa::exception for a packet it cannot read; nothing plays then.
  void received(netbuf packet);
  // Told every received frame after it was fed.
  virtual void on_remote_frame(const netbuf& frame, bool voip);

  // Post the start or stop of one playback object to the worker; the start's
  // future tells whether it plays.
  vexa::fut<bool> start_playback(bool voip);
  void stop_playback(bool voip);

  const vexa::refc_obj<playback>& player(bool voip) const { return voip ? voip_playback : computer_playback; }

  const vexa::refc_obj<audio_system> system;
  const vexa::refc_obj<playback> voip_playback;
  const vexa::refc_obj<playback> computer_playback;
};

class audio_engine final : public audio_system_recording_callback, public audio_engine_playback {
public:
  // Either may be null; the engine holds its own references.
  audio_engine(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* session);

  // A computer-sound frame goes only while the desktop streams; every
  // frame goes to the peer and, with a session, to its recording.
  void on_captured_frame(const netbuf& frame, bool voip) override;
  void on_remote_frame(const netbuf& frame, bool voip) override;

  plugin_abi::session_program_ifc* session() const { return session_.raw(); }

  // Whether computer sound may go: true while no desktop watcher says
  // otherwise.
  std::atomic<bool> desktop_streaming{false};

private:
  void record(const netbuf& frame, recording_source source);

  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> session_;
  const vexa_abi::refc_obj<plugin_abi::socket_trans> socket_;
};

}  // namespace talk
