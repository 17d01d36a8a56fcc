/*
 * Gives the host a single static table of the plugin's entry points, the last of which registers
 * the audio and video plugins and installs the talk manager.
 */
#include "talk/registration.h"

#include "base/core/refc.h"
#include "base/tasks/timed_task.h"
#include "talk/audio_socket.h"
#include "talk/counters.h"
#include "talk/plugin_info.h"
#include "talk/talk_manager.h"
#include "talk/talk_session.h"
#include "talk/video_socket.h"

namespace talk {

void register_after_talk() {
  register_audio_plugin();
  register_video_plugin();
  // Until this has run, talk_manager::get() throws.
  talk_manager::install(vexa::refc_obj<talk_manager>(new talk_manager(vexa::scheduler_pool())));
}

const plugin::plugin_registration& registration() {
  static const plugin::plugin_registration talk{
      "talk", &create_session, &plugin_info, counters::table, counters::count, nullptr, &register_after_talk};
  return talk;
}

}  // namespace talk
