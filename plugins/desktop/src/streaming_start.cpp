// The start of sharing this side's desktop over one desktop socket: every
// road that shares (connect actions, the user's "stream", the broadcast
// group, a restart, the answer to the peer's request) ends here.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "desktop/desktop_socket.h"
#include "desktop/stream_runner.h"
#include "desktop/transports.h"
#include "flags/item.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr_x11/resolution_manager.h"

namespace {

const vexa::errlog g_log("desktop");
const vexa::errlog g_resolution_log("optimize_resolution");

const flag::item g_resolution_v4("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);
const flag::item g_whiteboard_pointer("2022-11-01 QUORLUMVAR-6151 update whiteboard pointer", true);

// Advanced by 2 for every stream started with the stream channel, so that
// the client side's ids stay even and the desk side's odd.
std::atomic<uint32_t> g_stream_counter{0};

// Options the peer's side may carry (the answer to its request, a saved
// restart) that would hand it the keyboard, mouse or clipboard past the
// local settings: control is switched by "control" alone, which asks them.
bool is_control_key(const std::string& key) {
  return key == "control_keyboard" || key == "control_mouse" || key == "control_clipboard" ||
         key == "clipboard_accept" || key == "accept_whiteboard";
}

std::string options_text(const desktop_socket::option_map& options) {
  std::string text;
  for (const auto& [key, value] : options) {
    if (!text.empty()) text += " ";
    text += key + "=" + value;
  }
  return text;
}

// The monitors as the peer's viewer reads them; with the names only when
// the flag is on. A single monitor goes without ids and boxes.
netbuf monitor_list(const std::vector<vskr::monitor_info>& monitors, bool with_names, uint32_t& id_count) {
  netbuf packet;
  if (with_names) {
    for (auto monitor = monitors.rbegin(); monitor != monitors.rend(); ++monitor) {
      vexa_packet<std::string>::push(packet, monitor->device);
    }
    vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(monitors.size()));
  }
  const bool listed = monitors.size() >= 2;
  id_count = listed ? static_cast<uint32_t>(monitors.size()) : 0;
  for (uint32_t i = 0; i < id_count; ++i) {
    const vexa_abi::Rect& rect = monitors[i].rect;
    vexa_packet<int>::push(packet, static_cast<int>(i));
    vexa_packet<long>::push(packet, rect.y);
    vexa_packet<long>::push(packet, rect.x);
    vexa_packet<long>::push(packet, static_cast<long>(rect.x) + rect.width);
    vexa_packet<long>::push(packet, static_cast<long>(rect.y) + rect.height);
  }
  vexa_packet<unsigned int>::push(packet, id_count);
  for (uint32_t i = id_count; i > 0; --i) vexa_packet<int>::push(packet, static_cast<int>(i - 1));
  vexa_packet<unsigned int>::push(packet, id_count);
  vexa_packet<std::string>::push(packet, std::string("my_monitors"));
  return packet;
}

void send_resolutions(desktop_socket& socket) {
  try {
    const quorjson::element resolutions = vskr::resolution::manager().query_all();
    netbuf packet;
    resolutions.push(packet);
    vexa_packet<std::string>::push(packet, std::string("my_resolutions"));
    socket.send_packet(packet);
  } catch (const vexa::exception& e) {
    g_resolution_log.log_fmt_s("query_all_monitor_resoltuions failed - %1%", e.description());
  }
}

// The state-tree value at path when it is a text.
bool state_text(const plugin_abi::state_ref& root, const std::string& path, std::string& text) {
  const quorjson::element value = root.get(path);
  return quorjson::simplify(&value, text);
}

// What the local settings and state tell the new stream before its
// options do.
void hand_local_settings(desktop::sink& stream, const plugin_abi::state_ref& root) {
  const auto setting = [&root](const char* path) { return root.settings_get_string(path); };
  const std::string clipboard = setting("desktop.clipboard");
  stream.ioctl("desktop_driver", setting("desktop.desktop_driver"));
  stream.ioctl("clipboard_notify", clipboard);
  stream.ioctl("clipboard_accept", clipboard);
  stream.ioctl("disable_background", setting("desktop.leave_background") == "true" ? "false" : "true");
  stream.ioctl("disable_effects", setting("desktop.leave_effects") == "true" ? "false" : "true");
  stream.ioctl("swap_mouse23_buttons", setting("desktop.swap_mouse23_buttons"));
  const std::string prefix = g_whiteboard_pointer.enabled() ? "desktop." : "";
  for (const char* key : {"whiteboard_timeout", "whiteboard_file"}) {
    std::string text;
    if (state_text(root, prefix + key, text)) stream.ioctl(key, text);
  }
}

}  // namespace

void desktop_socket::use_encoder_factory(const desktop::stream_runner::encoder_factory& factory) {
  const std::lock_guard<std::recursive_mutex> hold(*lock_);
  encoder_factory_ = factory;
}

void desktop_socket::streaming_start(const option_map& options) {
  // A road still under way when the socket stopped may end here: a stream
  // started then would capture the screen for nobody and, with the table
  // already emptied by the stop, keep the socket alive through its
  // transport. The stop disconnects the program first, under the lock.
  if (!get_program()) return;
  const plugin_abi::state_ref& root = program_root();
  if (root.settings_get_string("desktop.stream") != "true") {
    g_log.log_fmt("streaming is disabled");
    return;
  }
  g_log.log_fmt_s("streaming_start %1%", options_text(options));

  if (sharing_stream()) {
    g_log.log_fmt("already streaming");
    return;
  }
  desktop::stream_runner::encoder_factory make_encoder;
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    make_encoder = encoder_factory_;
  }
  // Sharing ends any viewing on this socket.
  end_streams();

  uint32_t monitors_sent = 0;
  const netbuf monitors = monitor_list(vskr::x11::list_monitors(), g_resolution_v4.enabled(), monitors_sent);
  g_log.log_fmt_i("sending %1% monitors", static_cast<int>(monitors_sent));
  send_packet(monitors);
  if (g_resolution_v4.enabled()) send_resolutions(*this);

  const uint32_t base = client_side_ ? 0 : 1;
  uint32_t id = base;
  if (!basic_channel()) {
    send_command("display_desktop");
  } else {
    netbuf black_screen;
    vexa_packet<int>::push(black_screen, 0);
    vexa_packet<std::string>::push(black_screen, std::string("res_black_screen"));
    send_packet(black_screen);
    netbuf display;
    if (stream_channel()) {
      id = g_stream_counter.fetch_add(2) + 2 + base;
      vexa_packet<int>::push(display, static_cast<int>(id));
    }
    const int mode = client_side_ ? 0 : option_value(options, "best_quality") == "true" ? 1 : 2;
    vexa_packet<int>::push(display, mode);
    vexa_packet<std::string>::push(display, std::string("display_desktop"));
    send_packet(display);
  }

  const vexa::refc_obj<vskr::transport_i> transport(
      new vskr_transport_rec_fwd(vexa::refc_obj<desktop_socket>(this), id));
  const vexa::refc_obj<desktop::sink> stream =
      make_encoder ? desktop::create_stream_runner(session_, transport, make_encoder)
                   : desktop::create_stream_runner(session_, transport);
  stream->m_options = options;
  vexa::refc_obj<desktop::sink> replaced;
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    if (!session_->program()) return;
    sharing_stream_id = static_cast<int32_t>(id);
    replaced = add_stream(sharing_stream_id, stream);
  }

  hand_local_settings(*stream, root);
  for (const auto& [key, value] : options) {
    if (key == "best_quality" || is_control_key(key)) continue;
    stream->ioctl(key, value);
  }
  stream->start();
  g_log.log_fmt_i("rfb stream:%1%", static_cast<int>(id));

  if (broadcast_name_.empty() || !plugin_abi::g_init_ifc) return;
  netbuf notice;
  for (const auto& [key, value] : options) {
    vexa_packet<std::string>::push(notice, key);
    vexa_packet<std::string>::push(notice, value);
  }
  vexa_packet<unsigned int>::push(notice, static_cast<unsigned int>(options.size()));
  vexa_packet<std::string>::push(notice, std::string("stream"));
  plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &broadcast_name_, notice.get_ptr());
}
