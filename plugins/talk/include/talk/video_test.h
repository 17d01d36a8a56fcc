#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "pelnor/system.h"
#include "pelnor/video_codec.h"
#include "talk/video_format_rows.h"
#include "talk/video_handler.h"

// The camera test: the camera and "Video quality" of the talk settings,
// without a call. Every captured frame is encoded and decoded again and
// drawn into a frame named "vf_test_local_<n>", whose name and size go to
// "talk.test.video.image.local". One per process; the GUI drives it through
// the "video_handler" callback of the process's "talk" node, a session's
// video socket through restart and stop.

namespace talk {

class talk_plugin_video_test final : public video_common {
public:
  // Throws vexa::exception "Video system is not initialized" while the
  // video library has no system; registers "video_handler" otherwise.
  talk_plugin_video_test();

  // Both queued on the talk executor of video handler work. program may be
  // null: the keys then go below the root state.
  void restart(plugin_abi::session_program_ifc* program);
  void stop(plugin_abi::session_program_ifc* program);

private:
  class options_state_callback;
  // The tests' way to single steps that the built-in formats cannot reach.
  friend struct video_test_probe;
  ~talk_plugin_video_test() override;

  // All run on the executor.
  void start_now(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program);
  void stop_now(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program);
  void start_local_player(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program);
  void stop_local_player(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program);
  // From the camera's capture thread: keeps at most k_waiting_frames
  // (dropping the oldest) and posts one encoding task at a time.
  void frame_arrived(const Pelnor::VideoFrameRef& frame);
  void encode_next_frame();
  void on_frame(const Pelnor::VideoFrameRef& frame);
  void decode(const Pelnor::VideoFrameRef& encoded, const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program);
  // "talk.test.video" below the program's node, or the root's without one.
  plugin_abi::state_ref test_node(plugin_abi::session_program_ifc* program) const;

  vexa::refc_obj<Pelnor::System> system_;
  vexa::refc_obj<Pelnor::VideoDecoder> decoder_;
  std::string codec_name_;
  std::string codec_format_;
  std::string video_size_;
  video_size play_size_{-1, -1};
  frame_ifc_ref frame_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  bool camera_shown_ = false;
  // The capture this test opened and started, which only its own stop
  // ends: the camera chosen stays held after stop, and may meanwhile be a
  // call's.
  bool capturing_ = false;
  vexa::refc_obj<plugin::state_callback_proxy> callback_;

  std::mutex frames_lock_;
  std::deque<Pelnor::VideoFrameRef> waiting_frames_;  // frames_lock_
  bool encode_posted_ = false;                         // frames_lock_
};

// The process's camera test, empty until made. ensure_camera_test makes it
// once the video library runs (under a lock, so two sockets made at once
// make one); a failure is logged "cannot create video test" and the next
// call tries again.
vexa::refc_obj<talk_plugin_video_test> camera_test();
void ensure_camera_test();

}  // namespace talk
