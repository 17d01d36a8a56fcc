#include <initializer_list>
#include <string>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "desktop/desktop_socket.h"
#include "flags/item.h"

// What the session was asked to do with the desktop when it started: the
// options under "app_on.connect.desktop" turn into a sharing start, restart
// and resume, and the top bar's place, once the socket can carry them.

namespace {

const vexa::errlog g_log("desktop");

const flag::item g_headless("2017-11-27 QUORLUMVAR-4837 remove cmd line command on headless", true);
const flag::item g_update_pointer("2022-11-01 QUORLUMVAR-6151 update whiteboard pointer", true);

constexpr char k_connect_options[] = "app_on.connect.desktop";
constexpr char k_whiteboard_file[] = "desktop.whiteboard_file";
// How long after the connect actions the socket counts as running: longer
// towards a peer that runs as administrator.
constexpr int64_t k_running_delay_ms = 400;
constexpr int64_t k_running_delay_admin_ms = 2000;

bool has(const desktop_socket::option_map& options, const char* key) { return options.count(key) != 0; }

std::string value_of(const desktop_socket::option_map& options, const char* key) {
  return desktop_socket::option_value(options, key);
}

void remove_all(desktop_socket::option_map& options, std::initializer_list<const char*> keys) {
  for (const char* key : keys) options.erase(key);
}

// The rules by which the connect options override each other.
void settle_restart_options(desktop_socket::option_map& options, bool& restart_allowed) {
  if (g_headless.enabled() && value_of(options, "headless") == "true") remove_all(options, {"show", "admin", "restart"});
  if (value_of(options, "admin") == "restart") {
    if (has(options, "restart")) {
      options.erase("admin");
    } else {
      options["restart"] = "check";
    }
  }
  if (value_of(options, "norestart") == "all") {
    restart_allowed = false;
    remove_all(options, {"restart", "admin"});
  }
  if (value_of(options, "norestart") == "true") remove_all(options, {"restart", "admin"});
}

desktop_socket::option_map sharing_options(const desktop_socket::option_map& options) {
  desktop_socket::option_map sharing;
  const std::string color = value_of(options, "color");
  if (color == "64k" || color.empty()) sharing["best_quality"] = "true";
  if (has(options, "control") && value_of(options, "control") != "disable") sharing["control"] = "true";
  if (has(options, "monitor")) sharing["select_monitor"] = value_of(options, "monitor");
  return sharing;
}

// File content, the file's own name, "pointer_image".
netbuf pointer_image_packet(const std::string& path) {
  netbuf content;
  vexa::get_file(content, path);
  netbuf packet;
  vexa_packet<netbuf>::push(packet, content);
  vexa_packet<std::string>::push(packet, vexa::basename(path));
  vexa_packet<std::string>::push(packet, "pointer_image");
  return packet;
}

}  // namespace

bool desktop_socket::read_connect_options(const plugin_abi::state_ref& node, const std::string& path,
                                          option_map& out) {
  quorjson::element value;
  if (!node.try_get(path, value)) return false;
  option_map read;
  if (!quorjson::element_to_string_map(&value, read)) return false;
  out = read;
  return true;
}

void desktop_socket::connected_and_running() {
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    if (connected) return;
    connected = true;
  }
  g_log.log_fmt("connected_and_running");
  const plugin_abi::state_ref& root = program_root();
  option_map options;
  read_connect_options(root, k_connect_options, options);

  bool allowed = true;
  settle_restart_options(options, allowed);
  if (!allowed) {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    restart_allowed = false;
  }
  if (has(options, "restart")) {
    std::string restart = value_of(options, "restart");
    options["show"] = "true";
    options["control"] = "true";
    g_log.log_fmt_s("checking restart: %1%", restart);
    if (restart == "begin" && !caps_->can_handle_restart) {
      g_log.log_fmt("other side does not handle restart - ignoring command");
      restart.clear();
    }
    if (!restart.empty()) restart_n_resume(true);
  }
  if (has(options, "show")) streaming_start(sharing_options(options));
  if (has(options, "hidetopbar")) root.set_string("topbar.hide", value_of(options, "hidetopbar").c_str());
  if (has(options, "topbarpos")) root.set_string("topbar.position", value_of(options, "topbarpos").c_str());
  root.set_int("desktop.ready", 1);

  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = get_program();
  quorjson::element whiteboard;
  std::string path;
  if (g_update_pointer.enabled() && program && program->is_desk() && root.try_get(k_whiteboard_file, whiteboard) &&
      quorjson::simplify(&whiteboard, path)) {
    set_whiteboard_file(path);
    if (caps_->can_handle_pointer_image) {
      netbuf packet;
      try {
        packet = pointer_image_packet(path);
      } catch (...) {
        g_log.log_fmt("error reading the pointer file");
      }
      if (!packet.empty()) send_packet(packet);
    }
  }

  vexa::refc_obj<desktop_socket> self(this);
  const int64_t delay = caps_->is_admin ? k_running_delay_admin_ms : k_running_delay_ms;
  vexa::schedule_task_executor(vexa::relative_time() + delay, vexa::stt_absolute, executor_.as_executor(),
                               vexa::runnable_of([self] { self->set_running(); }));
}

void desktop_socket::connected_and_running_task() { connected_and_running(); }

void desktop_socket::set_running() {
  try {
    running_.set(0);
  } catch (const vexa::exception&) {
    // Stopped meanwhile, or already running.
  }
}

void desktop_socket::set_whiteboard_file(const std::string& path) {
  program_root().set_string(k_whiteboard_file, path.c_str());
  for (const vexa::refc_obj<desktop::sink>& stream : {sharing_stream(), viewing_stream()}) {
    if (stream) stream->ioctl("whiteboard_file", path);
  }
}
