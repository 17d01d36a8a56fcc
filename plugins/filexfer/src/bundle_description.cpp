#include "filexfer/bundle_description.h"

#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

// The build system names what was built; a build outside it still gets a
// description of the same shape.
#ifndef QUOR_FILEXFER_VERSION
#define QUOR_FILEXFER_VERSION "0.0.0.0"
#endif
#ifndef QUOR_FILEXFER_RELEASE
#define QUOR_FILEXFER_RELEASE "1970-01-01"
#endif
#ifndef QUOR_SOURCE_COMMIT
#define QUOR_SOURCE_COMMIT "unknown"
#endif
#ifndef QUOR_SOURCE_BRANCH
#define QUOR_SOURCE_BRANCH "unknown"
#endif

namespace ft {

namespace {

// Every "default" is a text, as the host expects of a description; the
// host turns the permissions into boolean settings when it publishes them.
constexpr char k_description[] = R"json({
  "info": {"name": "filexfer", "visible_name": "File Transfer", "version": "", "release": "", "interface": "126",
           "features_root": "lumvar_v2", "build": ""},
  "features_root": "lumvar_v2",
  "features": {
    "send": {"type": "permission", "default": "true", "text": "Sending files is enabled"},
    "recv": {"type": "permission", "default": "true", "text": "Receiving files is enabled"},
    "list": {"type": "permission", "default": "true", "text": "File manager is enabled"}
  },
  "settings": {
    "destination": {"type": "folder", "text": "Default destination folder for transferred files",
                    "cmd": {"key": "location", "on": "connect"}},
    "show_dialog_on_finish": {"type": "boolean", "default": "false",
                              "text": "Show dialog after transfer(s) are completed"}
  }
})json";

std::string encoded() {
  quorjson::element description;
  quorjson::element::parse_json(description, k_description, static_cast<int32_t>(sizeof(k_description) - 1));
  quorjson::element& info = description["info"];
  info["version"].make_string() = QUOR_FILEXFER_VERSION;
  info["release"].make_string() = QUOR_FILEXFER_RELEASE;
  info["build"].make_string() =
      "revision " QUOR_SOURCE_COMMIT " branch " QUOR_SOURCE_BRANCH " project quor-lumvar platform linux";
  netbuf bytes;
  description.push(bytes);
  return bytes.to_string();
}

}  // namespace

const char* plugin_description(int32_t* length) {
  static const std::string bytes = encoded();
  *length = static_cast<int32_t>(bytes.size());
  return bytes.data();
}

}  // namespace ft
