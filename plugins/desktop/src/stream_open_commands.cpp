#include "desktop/stream_open_commands.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "desktop/transports.h"
#include "desktop/view_runner.h"
#include "flags/item.h"

namespace desktop::stream_open_commands {
namespace {

const vexa::errlog g_log("handle_cmds");

const flag::item g_pointer_image("2022-11-01 QUORLUMVAR-6151 update whiteboard pointer", true);

std::string instance_folder(plugin_abi::session_program_ifc& program) {
  std::string folder;
  const int32_t failed = program.instance_folder(text_into(folder));
  if (failed != 0) throw vexa::exception::function("instance_folder");
  return folder;
}

}  // namespace

void display_desktop(desktop_socket& socket, netbuf& packet) {
  // A sender without the stream channel names no stream: it shares under
  // its side's own id, 1 for the desk and 0 for the side that joined.
  int32_t id = socket.client_side() ? 1 : 0;
  int32_t mode = 0;
  if (!packet.empty()) {
    vexa_packet<int>::pop(packet, mode);
    g_log.log_fmt_i("receiving color: %1%", mode);
  }
  if (!packet.empty()) {
    vexa_packet<int>::pop(packet, id);
    g_log.log_fmt_i("receiving stream: %1%", id);
  }

  try {
    if (socket.sharing_stream()) {
      socket.send_connection_closed(id);
      return;
    }
  } catch (...) {
    // Whether this side shares could not be told: the view goes ahead.
  }

  const vexa::refc_obj<socket_session> session = socket.get_socket_session();
  const plugin_abi::state_ref& root = session->program_root();
  if (root.settings_get_string("desktop.view") != "true") {
    g_log.log("view disabled");
    socket.send_connection_closed(id);
    return;
  }

  socket.end_streams();

  const vexa::refc_obj<desktop_socket::vskr_transport_rec_rev> transport(
      new desktop_socket::vskr_transport_rec_rev(vexa::refc_obj<desktop_socket>(&socket), static_cast<uint32_t>(id)));
  const vexa::refc_obj<sink> runner = create_view_runner(session, transport);
  const std::string direct_keys = root.settings_get_string("desktop.direct_keys");
  const std::string quality = root.settings_get_string("desktop.view_quality");
  runner->ioctl("direct_keys", direct_keys);
  runner->ioctl("quality", quality);
  if (mode == 1) {
    runner->ioctl("quality", "best_quality");
  } else if (mode == 2) {
    runner->ioctl("quality", "high_speed");
  }
  const vexa::refc_obj<sink> wrapper = desktop_socket::vskr_sink_rec_ifc::make(runner, session, *transport);
  vexa::refc_obj<sink> replaced;
  {
    const std::lock_guard<std::recursive_mutex> hold(socket.lock());
    socket.viewing_stream_id = id;
    replaced = socket.add_stream(id, wrapper);
  }
  runner->start();
  if (socket.client_side()) session->notice("started desktop viewing.");
}

void pointer_image(desktop_socket& socket, netbuf& packet) {
  if (!g_pointer_image.enabled()) return;
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = socket.get_program();
  if (!program || !program->is_client()) return;
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  if (!name.ends_with(".png")) return;
  netbuf image;
  vexa_packet<netbuf>::pop(packet, image);
  // The peer's name only tells the kind of the file; it never reaches the
  // path.
  const std::string path = instance_folder(*program.raw()) + "/pointer.png";
  vexa::put_file(path, image);
  socket.set_whiteboard_file(path);
}

}  // namespace desktop::stream_open_commands
