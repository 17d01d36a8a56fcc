/*
 * Serves the plugin's descriptor as one block of serialized bytes. The fixed part is a JSON text;
 * the first request parses it, fills in the build string with the commit the compiler was given,
 * and serializes the result into a string that later requests share.
 */
#include "talk/plugin_info.h"

#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

#ifndef QUOR_SOURCE_COMMIT
// A build that passes no commit still compiles, and its build text then reads "commit unknown".
#define QUOR_SOURCE_COMMIT "unknown"
#endif

namespace talk {

namespace {

constexpr char k_descriptor[] = R"json({
  "features": {},
  "features_root": "lumvar_v2",
  "info": {"name": "talk", "visible_name": "Talk", "version": "4.4.2234.2", "interface": "126",
           "release": "2023-01-11", "features_root": "lumvar_v2", "build": ""},
  "settings": {
    "system_audio_mode": {"type": "boolean", "tag": "Audio", "text": "Use system audio", "order": "1",
                          "default": "true"},
    "audio_captures": {"type": "text", "tag": "Audio", "text": "Select audio capture device", "order": "5",
                       "values": [{"id": "", "text": ""}]},
    "auto_gain": {"type": "boolean", "tag": "Audio", "text": "Auto adjust microphone volume", "order": "6",
                  "default": "true"},
    "echo_cancelation": {"type": "boolean", "tag": "Audio", "text": "Acoustic echo cancellation", "order": "7",
                         "default": "true"},
    "audio_playbacks": {"type": "text", "tag": "Audio", "text": "Select audio playback device", "order": "10",
                        "values": [{"id": "", "text": ""}]},
    "video_captures": {"type": "text", "tag": "Video", "text": "Select video capture device", "order": "20",
                       "values": [{"id": "", "text": ""}]},
    "video_codecs": {"type": "text", "tag": "Video", "text": "Video quality", "order": "21",
                     "values": [{"id": "", "text": ""}]},
    "video_component": {"type": "text", "tag": "Video", "text": "Video", "order": "22", "default": "",
                        "values": [""]}
  }
})json";

std::string encoded() {
  quorjson::element descriptor;
  // sizeof counts the literal's closing null, which is not part of the JSON, hence the minus one.
  quorjson::element::parse_json(descriptor, k_descriptor, static_cast<int32_t>(sizeof(k_descriptor) - 1));
  // The pieces join at compile time, so the macro has to expand to a quoted string literal.
  descriptor["info"]["build"].make_string() =
      "repository quor-lumvar commit " QUOR_SOURCE_COMMIT " branch release/4.4 plan talk";
  netbuf bytes;
  descriptor.push(bytes);
  return bytes.to_string();
}

}  // namespace

// The bytes stay owned by the static string: callers must not free them, and length must not be
// null.
const char* plugin_info(int32_t* length) {
  static const std::string bytes = encoded();
  *length = static_cast<int32_t>(bytes.size());
  return bytes.data();
}

}  // namespace talk
