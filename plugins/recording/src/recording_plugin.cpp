#include "recording/recording_plugin.h"

#include <string>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "recording/counters.h"
#include "recording/flags.h"
#include "recording/recording_session.h"

namespace quor_recording {
namespace {

// The settings' texts of the products that still show the older choices.
constexpr const char* k_open_at_end_text_key = "settings.schema.recording.open_at_end.text";
constexpr const char* k_older_open_at_end_text = "Play recording at end of session";
constexpr const char* k_start_recording_text_key = "settings.schema.recording.start_recording.text";
constexpr const char* k_older_start_recording_text = "When session starts start recording";

// Each key is written only when it differs, so that nobody watching it is
// told of a change that is none.
void set_text(const plugin_abi::state_ref& root, const std::string& key, const char* text) {
  if (root.get(key).to_stdstring() != text) root.set_string(key, text);
}

std::string desktop_folder() {
  try {
    return vexa::desktop_dir();
  } catch (const vexa::exception&) {
    return {};
  }
}

}  // namespace

void register_recording_plugin() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr) throw vexa::exception::function("register_recording_plugin");
  host->register_counter("recording_socket_count", &g_recording_socket_count);
  host->register_counter("recording_session_count", &g_recording_session_count);
  host->register_counter("recording_options_count", &g_recording_options_count);
  host->register_counter("recording_remote_host_notify_count", &g_recording_remote_host_notify_count);
  host->register_plugin("recording", &create_session, &info_packet);

  const plugin_abi::state_ref root(host->root_state());
  root.settings_init();
  quorjson::element folder;
  folder.make_string() = desktop_folder();
  root.settings_set("recording.destination", folder, plugin_abi::settings_origin::Binary);
  if (!flags::dialog_at_stop.enabled()) set_text(root, k_open_at_end_text_key, k_older_open_at_end_text);
  if (!flags::start_setting_checkbox.enabled()) {
    set_text(root, k_start_recording_text_key, k_older_start_recording_text);
  }
}

const char* info_packet(int32_t* length) {
  static const std::string packet = [] {
    std::string build;
    for (const char* const* entry = quor_lumvar::version_info(); *entry; entry += 2) {
      if (std::string(entry[0]) == "buildcmd") build = entry[1];
    }
    // The destination and the choice of an automatic start have no default
    // of their own: the folder's is the desktop, written at registration.
    static const char descriptor[] = R"({
      "features_root": "lumvar_v2",
      "info": {"name": "recording", "visible_name": "Session Recording", "interface": "126",
               "features_root": "lumvar_v2"},
      "features": {
        "allow_recording": {"type": "permission", "default": "true", "text": "Allow recording",
                            "cmd": {"on": "connect"}}},
      "settings": {
        "destination": {"type": "folder", "text": "Default destination folder for recorded files",
                        "cmd": {"key": "location", "on": "connect"}},
        "file_template": {"type": "text", "default": "",
                          "text": "Default destination file template for recorded files",
                          "cmd": {"key": "name", "on": "connect"}},
        "start_recording": {"type": "text", "text": "Start recording when a session is started",
                            "values": [{"id": "", "text": "Don't start recording"},
                                       {"id": "true", "text": "Start recording"},
                                       {"id": "silent", "text": "Start recording without asking"}],
                            "cmd": {"key": "record", "on": "connect", "on_empty": "silent"}},
        "open_at_end": {"type": "boolean", "default": "true", "text": "Play recording once it's finished",
                        "cmd": {"on": "connect"}},
        "allow_stop": {"type": "boolean", "default": "true", "text": "Allow stopping of recording",
                       "cmd": {"on": "connect"}}}})";
    quorjson::element info;
    quorjson::element::parse_json(info, descriptor, static_cast<int32_t>(sizeof descriptor - 1));
    info["info.version"].make_string() = quor_lumvar::lumvar_version();
    info["info.release"].make_string() = quor_lumvar::lumvar_rdate();
    info["info.build"].make_string() = build;
    netbuf out;
    info.push(out);
    return out.to_string();
  }();
  *length = static_cast<int32_t>(packet.size());
  return packet.data();
}

}  // namespace quor_recording
