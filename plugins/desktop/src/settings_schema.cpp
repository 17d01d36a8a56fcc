#include "desktop/settings_schema.h"

#include <string>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

#ifndef QUOR_SOURCE_COMMIT
#define QUOR_SOURCE_COMMIT "unknown"
#endif

namespace desktop {

namespace {

// Every "id", "default" and "order" is a text, as the host expects of a
// schema; the host turns the ids into the setting's type when it publishes
// them. The reader takes a string to the next quote of its own kind, so the
// label that quotes key names is single-quoted.
constexpr char k_schema[] = R"json({
  "features_root": "lumvar_v2",
  "info": {"name": "desktop", "visible_name": "Desktop Control", "version": "4.4.2234.2", "interface": "126",
           "release": "2023-01-11", "features_root": "lumvar_v2", "build": ""},
  "features": {
    "view": {"type": "permission", "default": "true", "text": "Remote desktop viewing is enabled"},
    "view_control": {"type": "permission", "default": "true", "text": "Remote desktop control is enabled"},
    "stream": {"type": "permission", "default": "true", "text": "Desktop streaming is enabled"},
    "stream_control": {"type": "permission", "default": "true", "text": "Desktop stream control is enabled",
                       "cmd": {"on": "connect", "key": "control", "neq": "disable"}},
    "clipboard": {"type": "permission", "default": "true",
                  "text": "Using clipboard while viewing or streaming desktop is enabled",
                  "cmd": {"on": "connect", "key": "clipboard", "neq": "disable"}}
  },
  "settings": {
    "view_quality": {"type": "text", "default": "high_speed", "tag": "Desktop Sharing", "order": "1",
                     "text": "Choose stream quality. Users with low broadband speeds are recommended to use high speed",
                     "values": [{"id": "high_speed", "text": "High speed"}, {"id": "64k", "text": "Best quality"}],
                     "cmd": {"on": "connect", "key": "color"}},
    "leave_background": {"type": "boolean", "default": "false", "tag": "Desktop Sharing", "order": "3",
                         "text": "Leave background while sharing this desktop",
                         "cmd": [{"on": "connect", "key": "leave_background"},
                                 {"on": "connect", "key": "leavebackground"}]},
    "leave_effects": {"type": "boolean", "default": "false", "tag": "Desktop Sharing", "order": "4",
                      "text": "Leave desktop effects while sharing this desktop",
                      "cmd": {"on": "connect", "key": "leave_effects"}},
    "lock_no_net": {"type": "boolean", "default": "false", "tag": "Desktop Sharing", "order": "8",
                    "text": "Lock computer when network connection is lost",
                    "cmd": {"on": "connect", "key": "lock_no_net"},
                    "flag": "2019-12-23 QUORLUMVAR-5426 lock desktop on no network"},
    "clipboard_view": {"type": "boolean", "default": "true", "tag": "On Session Start", "order": "11",
                       "text": "Enable clipboard by default when viewing remote desktop",
                       "flag": "2018-03-21 QUORLUMVAR-3908 default viewer clipboard enable"},
    "direct_keys": {"type": "text", "default": "", "tag": "Keyboard", "order": "21",
                    "text": 'Keyboard combinations that are not translated to UNICODE locally can be defined in this setting. Define a keyboard combination group as X11 key ids, separated with "+". An X11 key id must be in hex format, prefixed with "0x". On Windows you can use virtual key ids, where the id is prefixed with "VK_". For example, defining "VK_CTRL+VK_ALT+VK_W" as a key combination would prevent the keyboard shortcut CTRL+ALT+W from typing "|" character on the remote computer.',
                    "example": "VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT"},
    "desktop_driver": {"type": "number", "default": "0", "tag": "System", "order": "34",
                       "text": "For fast and reliable screen sharing it is recommended to use automatic selection of desktop streaming method, however, you may choose a specific one",
                       "values": [{"id": "0", "text": "Automatic"}, {"id": "5", "text": "Use desktop streams"},
                                  {"id": "2", "text": "Use hooks"}]},
    "swap_mouse23_buttons": {"type": "boolean", "default": "false", "tag": "System", "order": "35",
                             "text": "Swap right-click and middle-click mouse buttons"},
    "optimize_resolution": {"type": "boolean", "default": "false", "tag": "Optimize Resolution", "order": "38",
                            "text": "Optimize resolution based on first local monitor",
                            "cmd": {"on": "connect"},
                            "flag": "2022-10-24 QUORLUMVAR-6145 change remote resolution v4"}
  }
})json";

// Which build this is; its length is fixed, so that the record's is.
std::string build_text() {
  std::string text = "repository quor-lumvar commit " QUOR_SOURCE_COMMIT " branch release/4.4 plan desktop";
  text.resize(k_build_text_length, ' ');
  return text;
}

std::string encoded() {
  quorjson::element schema;
  quorjson::element::parse_json(schema, k_schema, static_cast<int32_t>(sizeof(k_schema) - 1));
  schema["info"]["build"].make_string() = build_text();
  netbuf bytes;
  schema.push(bytes);
  if (bytes.size() != k_schema_size) throw vexa::exception::function("settings_schema");
  return bytes.to_string();
}

}  // namespace

const char* settings_schema(int32_t* size) {
  static const std::string bytes = encoded();
  *size = static_cast<int32_t>(bytes.size());
  return bytes.data();
}

}  // namespace desktop
