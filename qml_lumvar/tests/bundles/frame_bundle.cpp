// A plug-in bundle that draws into a frame of the host: once registered it
// allocates "bundle frame" through its own host interface, draws the
// picture frame_bundle_picture.h describes with every drawing operation
// and presents it. It keeps its reference for the life of the process.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_xapi.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_side.h"
#include "frame_bundle_picture.h"

namespace {

const char* info(int32_t* length) {
  static const std::string* const bytes = [] {
    quorjson::element packet;
    packet["info"]["name"].make_string() = "frame_bundle";
    packet["info"]["version"].make_string() = "1.0.0";
    netbuf out;
    packet.push(out);
    return new std::string(out.to_string());
  }();
  *length = static_cast<int32_t>(bytes->size());
  return bytes->data();
}

vexa_abi::image_frame_ifc* g_frame = nullptr;

void draw() {
  const std::string name = frame_bundle::k_name;
  const int32_t size[2] = {frame_bundle::k_width, frame_bundle::k_height};
  g_frame = plugin_abi::g_init_ifc->frame_alloc(xapi_in<std::string>::local(), &name, size, nullptr);
  if (!g_frame) return;
  g_frame->add_ref();
  frame_bundle::draw(*g_frame);
  g_frame->present();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc* host) {
  const plugin::plugin_registration registration{"frame_bundle", nullptr, &info, nullptr, 0, nullptr, &draw};
  return plugin::load_plugin(host, registration);
}
