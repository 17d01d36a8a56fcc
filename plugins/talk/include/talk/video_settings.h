#pragma once

#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "pelnor/capture_device.h"
#include "talk/video_codec_table.h"

// The video half of the talk settings: the cameras the video library
// reports, the camera a call or the camera test uses, and the "Video
// quality" choices; both lists go into the settings schema with their
// defaults, and the user's choices into "talk.video_captures" and
// "talk.video_codecs" of the same settings store as the audio settings.

namespace talk {

class video_settings final : public vexa::refc_obj_class {
public:
  using camera = vexa::refc_obj<Pelnor::CaptureDevice>;

  // The process's one instance, made on first use.
  static vexa::refc_obj<video_settings> instance();

  video_settings() = default;
  video_settings(const video_settings&) = delete;
  video_settings& operator=(const video_settings&) = delete;

  // The stored camera when it is listed, else the cached one, else the
  // first; none without cameras. Reads the session's settings when one is
  // given, else the program's.
  camera get_preferred_video_capture_device(plugin_abi::session_program_ifc* session = nullptr);
  // A camera came (added) or went; the count, list and defaults follow.
  void manage_video_devices(const camera& device, bool added);
  // Publishes the camera list and, while none is set, its default.
  void update_video_settings();
  // Keeps formats as the codec choice and publishes them with the first
  // "id" as default. Throws vexa::exception when an entry lacks "id" or
  // "Description" (the list is then kept, nothing is published).
  void set_video_stream_formats(const video_format_list& formats);
  // Stores the user's camera when it is listed; logs otherwise.
  void set_preferred_video_capture_device(const std::string& id, plugin_abi::session_program_ifc* session = nullptr);
  // Stores the user's "Video quality" once a format list is known.
  void set_preferred_video_codec(const std::string& id, plugin_abi::session_program_ifc* session = nullptr);
  // The stored "Video quality" id, empty when unset.
  std::string video_codecs(plugin_abi::session_program_ifc* session = nullptr);

private:
  ~video_settings() override = default;

  vexa::rec_mutex lock_;
  std::map<std::string, camera> video_devices_;  // lock_
  camera preferred_video_;                       // lock_
  video_format_list video_formats_;              // lock_
};

}  // namespace talk
