// The dispatcher of the commands that the peer's desktop plug-in sends:
// one rule per command name, applied on the thread that delivered it.

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_translator.h"
#include "desktop/desktop_socket.h"
#include "desktop/peer_status.h"
#include "desktop/request_commands.h"
#include "desktop/stream_open_commands.h"

namespace {

const vexa::errlog g_log("handle_cmds");

// Which of the socket's two streams a relayed command is for.
enum class target {
  sharing,  // the stream runner of this side's desktop
  viewing,  // the view runner of the peer's desktop
};

vexa::refc_obj<desktop::sink> stream_of(desktop_socket& socket, target kind) {
  return kind == target::sharing ? socket.sharing_stream() : socket.viewing_stream();
}

// Throws vexa::exception ("get") when the socket has no such stream.
void relay(desktop_socket& socket, target kind, const std::string& name, const std::string& value) {
  stream_of(socket, kind)->ioctl(name, value);
}

std::string pop_string(netbuf& packet) {
  std::string value;
  vexa_packet<std::string>::pop(packet, value);
  return value;
}

bool pop_bool(netbuf& packet) {
  bool value = false;
  vexa_packet<bool>::pop(packet, value);
  return value;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The number the text starts with, read as a decimal stream extraction
// reads it: 0 when there is none.
int leading_int(const std::string& text) {
  int value = 0;
  std::istringstream(text) >> value;
  return value;
}

void stream_closed(desktop_socket& socket, const std::string& name, netbuf& packet) {
  int32_t id = name == "desk_connection_closed_1" ? 1 : 0;
  // The id is optional: a text notice carries none.
  if (!packet.empty()) vexa_packet<int>::pop(packet, id);
  try {
    if (const auto stream = socket.get_stream(id, true)) stream->stop();
  } catch (...) {
    // A stream that fails to stop is gone from the table all the same.
  }
  int32_t restarting = -1;
  desktop_socket::option_map options;
  {
    std::lock_guard<std::recursive_mutex> lock(socket.lock());
    restarting = socket.restarting_stream_id;
    if (restarting >= 0) {
      options = std::exchange(socket.saved_options, {});
      socket.restarting_stream_id = -1;
    }
  }
  if (restarting >= 0 && restarting == id) {
    g_log.log_fmt("restarting stream");
    socket.streaming_start(options);
  }
}

void black_screen(desktop_socket& socket, netbuf& packet) {
  const bool on = !packet.empty() && pop_bool(packet);
  const auto stream = stream_of(socket, target::sharing);
  if (!stream) return;
  stream->ioctl("black_screen", on ? plugin::get_translator()->translate(
                                         "desktop",
                                         "[]Remote user is working on this computer ...<br/>Press ESC to stop "
                                         "screen blackout (few seconds delay).")
                                   : std::string());
}

void reboot(desktop_socket& socket, netbuf& packet) {
  vexa::refc_obj<desktop_socket> self(&socket);
  std::string value = packet.to_string();
  vexa::scheduler_pool().execute(vexa::runnable_of([self, value = std::move(value)] {
    try {
      self->stream_ioctl_task("req_reboot", value);
    } catch (...) {
      // Whether the sharing side reboots is its own decision.
    }
  }));
}

void restart_init(desktop_socket& socket) {
  bool allowed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(socket.lock());
    allowed = socket.restart_allowed;
  }
  if (allowed) {
    socket.restart_n_resume(true);
  } else {
    socket.send_restart_not_allowed();
  }
}

void ready(desktop_socket& socket) {
  vexa::refc_obj<desktop_socket> self(&socket);
  socket.executor().execute(vexa::runnable_of([self] { self->connected_and_running(); }));
}

// "WhiteboardTimeout=" and the number.
void whiteboard_timeout(desktop_socket& socket, const std::string& name) {
  const std::string rest = name.substr(18);
  socket.get_socket_session()->desktop_node().set_int("whiteboard_timeout", leading_int(rest));
  relay(socket, target::sharing, "whiteboard_timeout", rest);
}

}  // namespace

void desktop_socket::handle_cmds(netbuf packet) {
  const std::string name = pop_string(packet);
  g_log.log_fmt_s("cmd %1%", name);

  if (name == "handles") {
    const auto session = get_socket_session();
    desktop::peer_status::apply_status(packet, session->caps(), session->desktop_node(), session->stream_channel());
  } else if (name == "my_monitors") {
    const auto session = get_socket_session();
    desktop::peer_status::apply_monitors(packet, session->caps(), session->desktop_node());
  } else if (name == "my_resolutions") {
    desktop::peer_status::apply_resolutions(packet, get_socket_session()->desktop_node());
  } else if (name == "module_whiteboard_new" || name == "module_whiteboard_new_2") {
    std::lock_guard<std::recursive_mutex> guard(lock());
    peer_whiteboard_version = name == "module_whiteboard_new" ? 1 : 2;
  } else if (starts_with(name, "WhiteboardTimeout=")) {
    whiteboard_timeout(*this, name);
  } else if (name == "clipboard") {
    // The side that sent it views when viewing is set, so it is about
    // this side's sharing stream.
    const bool viewing = pop_bool(packet);
    const bool enabled = pop_bool(packet);
    relay(*this, viewing ? target::sharing : target::viewing, name, enabled ? "true" : "false");
  } else if (name == "desktop_driver_up") {
    relay(*this, target::viewing, name, pop_string(packet));
  } else if (name == "desktop_driver") {
    long kind = 0;
    vexa_packet<long>::pop(packet, kind);
    relay(*this, target::sharing, name, std::to_string(kind));
  } else if (name == "res_black_screen") {
    relay(*this, target::viewing, name, packet.to_string());
  } else if (name == "req_control" || name == "req_control_f12") {
    relay(*this, target::sharing, name, packet.to_string());
  } else if (name == "select_monitor") {
    int monitor = -1;
    if (!packet.empty()) vexa_packet<int>::pop(packet, monitor);
    relay(*this, target::sharing, name, std::to_string(monitor));
  } else if (name == "remote_control_enable" || name == "remote_control_disable" || name == "remote_stream_pause" ||
             name == "remote_stream_play" || name == "local_user_active" || name == "local_user_pasive") {
    relay(*this, target::viewing, name, std::string());
  } else if (name == "req_black_screen") {
    black_screen(*this, packet);
  } else if (name == "req_reboot") {
    reboot(*this, packet);
  } else if (name == "restart_init") {
    restart_init(*this);
  } else if (name == "restart_stop") {
    restart_n_resume(false);
  } else if (name == "restart_streaming") {
    signal_restart();
  } else if (name == "desk_connection_closed_0" || name == "desk_connection_closed_1") {
    stream_closed(*this, name, packet);
  } else if (name == "ready") {
    ready(*this);
  } else if (name == "display_desktop") {
    desktop::stream_open_commands::display_desktop(*this, packet);
  } else if (name == "pointer_image") {
    desktop::stream_open_commands::pointer_image(*this, packet);
  } else if (name == "show_desktop" || name == "show_desktop_control") {
    desktop::request_commands::show_desktop(*this, name);
  } else if (name == "admin_pwd") {
    desktop::request_commands::admin_pwd(*this, packet);
  }
  // Every other name ("restart_streaming_view", "instant_view", the
  // "view_colors " and "disable_background_streaming " texts, the
  // whiteboard texts this side does not treat) has no rule: the log line
  // is all it leaves.
}
