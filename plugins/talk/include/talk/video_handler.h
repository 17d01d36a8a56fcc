#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/core/refc_ex.h"
#include "base/core/signals.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "pelnor/capture_device.h"
#include "pelnor/system.h"
#include "pelnor/video_codec.h"
#include "pelnor/video_frame.h"
#include "talk/video_messages.h"
#include "talk/video_format_rows.h"
#include "talk/video_negotiation.h"
#include "talk/video_side.h"

// The video engine of one support session: agrees on codecs with the
// peer's handler, keeps the cameras the video library reports, captures,
// encodes and sends the local picture, and decodes and draws the local
// preview and the peer's picture into frames the GUI shows by name.
//
// Every operation runs as a task on the talk executor of video handler
// work, one after the other; the public operations only post (unless said
// otherwise) and return at once. The handler keeps no lock of its own
// apart from the small queue of captured frames waiting to be encoded.

namespace talk {

using camera_ref = vexa::refc_obj<Pelnor::CaptureDevice>;
using frame_ifc_ref = vexa_abi::refc_obj<vexa_abi::image_frame_ifc>;

// What the video handler and the camera test share: the camera in use, the
// encoder and the cameras known, in the order the library reported them
// (the first is the fall-back camera).
class video_common : public vexa::slotable_class {
protected:
  video_common() = default;
  ~video_common() override = default;

  camera_ref capture_device_;
  vexa::refc_obj<Pelnor::VideoEncoder> encoder_;
  std::deque<camera_ref> devices_;
};

// The number of the next video frame of the process, shared by both sides
// and all sessions: 0, 1, 2, ...
int32_t next_video_frame_number();

// How many captured frames wait for the encoder at most; an older waiting
// frame is dropped for a newer one.
inline constexpr size_t k_waiting_frames = 2;

class video_handler final : public video_common, private video_negotiation_host {
public:
  // Takes the session's "talk" node; with QUORLUMVAR-5424 off also takes
  // the video system (throws the base runtime's "get" when the library has
  // none) and switches its own camera choice off.
  video_handler(plugin_abi::session_program_ifc& program, plugin_abi::socket_trans* transport, int32_t peer_version);

  // --- Posted to the executor ---
  // Connects the device signals and, with LIB-1127, lists the cameras.
  void start(const std::string& unused);
  // The peer's messages, as the socket's strict reader gave them.
  void receive_my_formats(my_formats_message message);
  void receive_your_formats(your_formats_message message);
  void start_encoder(encoder_start_message message);
  // Posted: the negotiation's state belongs to the executor.
  void set_playback_codec(set_playback_codec_message message);
  void set_recording_codec(set_recording_codec_message message);
  // Direct on the caller's thread with QUORLUMVAR-5424 off, posted with it
  // on.
  void set_send_frames(bool on);
  void set_auto_start(bool on);
  // This side agrees to send its video in this call (at once), then asks
  // the peer to play the preferred format.
  void request_stream();
  void change_codec(const std::string& id, Side side);
  void start_player(Side side);
  void stop_player(Side side);
  void stop_encoder();
  void restart_encoder();
  // The user ended the call or turned the camera off: from now on (at once)
  // the peer's "encoder_start" is refused until this side agrees again.
  void withdraw_consent();
  void decode_frame(Pelnor::VideoFrameRef frame, Side side);
  void resend_recording_options();
  // Sets the capture attempt to -1 here, then posts the capture's stop.
  void cancel_capture();

  // Read on the caller's thread.
  bool is_capturing() const { return capturing_; }
  // Captured frames dropped because the encoder was behind.
  int64_t dropped_frames() const;

  // Translates text in the context "talk" and shows it through the talk
  // node's "message" handler with an "ok" button.
  void show_message(const std::string& text);

private:
  ~video_handler() override;

  // A posted call of member with a strong reference to this handler.
  template <class F>
  void post(F work);

  // --- Bodies, run on the executor ---
  // video_handler.cpp
  void start_now();
  void request_stream_now();
  void resend_recording_options_now();

  // video_devices.cpp
  void device_added(const camera_ref& camera);
  void device_removed_guarded(const camera_ref& camera);
  void device_removed_legacy(const camera_ref& camera);
  // The camera choice at encoder start; false ends the start.
  bool choose_camera();

  // video_encoder.cpp
  void start_encoder_now(const video_codec_row& row);
  void stop_encoder_now();
  void restart_encoder_now();
  bool create_encoder();
  void start_capture();
  void stop_capture();
  // From the camera's capture thread: queues the frame (at most
  // k_waiting_frames) and posts the encoding of the oldest.
  void frame_arrived(const Pelnor::VideoFrameRef& frame);
  void encode_next_frame();
  void on_frame(const Pelnor::VideoFrameRef& frame);
  void camera_check(int32_t attempt);

  // video_players.cpp
  void start_player_now(Side side);
  // The player's own start once the side's codec is known (the remote
  // side's format choice ends here).
  void open_player(Side side);
  void stop_player_now(Side side);
  void decode_frame_now(const Pelnor::VideoFrameRef& frame, Side side);

  // Helpers shared by the files.
  void send(const netbuf& message);
  void set_camera_active(bool on);
  // Hands a "rec.data" message to the session program.
  void record_data(const netbuf& message);

  // video_negotiation_host
  void send_to_peer(const netbuf& message) override { send(message); }
  void publish(const std::string& key, const quorjson::element& value) override;
  void record(const netbuf& options) override { record_data(options); }
  void stop_remote_player() override { stop_player_now(Side::remote); }
  void start_remote_player() override { open_player(Side::remote); }
  void stop_local_encoder() override { stop_encoder_now(); }
  std::string preferred_codec_id() override;
  void store_preferred_codec(const std::string& id) override;

  const plugin_abi::state_ref talk_node_;
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  const vexa_abi::refc_obj<plugin_abi::socket_trans> transport_;
  const int32_t peer_version_;

  std::array<frame_ifc_ref, 2> frames_;
  std::array<vexa::refc_obj<Pelnor::VideoDecoder>, 2> decoders_;
  std::array<video_size, 2> play_size_{{{-1, -1}, {-1, -1}}};
  vexa::refc_obj<Pelnor::System> video_system_;
  // Codecs and format lists of both sides.
  video_negotiation negotiation_;
  netbuf local_recording_options_;
  // What the running encoder takes in: the recording codec's size, "BGR4"
  // for JPEG, "YU12" for VP8 (video_encoder.cpp).
  Pelnor::VideoFormat encoder_format_;

  // Written on the executor; the first three and the attempt also read or
  // set from the socket's threads.
  std::atomic<bool> capturing_{false};
  std::atomic<bool> send_frames_{false};
  std::atomic<bool> auto_start_{false};
  std::atomic<int32_t> capture_attempt_{0};
  // This side asked for or agreed to send video in this call; set and
  // cleared on the caller's thread, so that a send gate or an encoder start
  // queued after it sees it.
  std::atomic<bool> consented_{false};
  bool camera_shown_ = false;

  mutable std::mutex frames_lock_;
  std::deque<Pelnor::VideoFrameRef> waiting_frames_;  // frames_lock_
  bool encode_posted_ = false;                         // frames_lock_
  int64_t dropped_frames_ = 0;                         // frames_lock_
};

}  // namespace talk
