#include "desktop/desktop_session.h"

#include <map>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/counters.h"
#include "desktop/desktop_socket.h"
#include "desktop/socket_session.h"
#include "flags/item.h"
#include "vskr/viewer/decoder.h"

namespace {

const vexa::errlog g_log("desktop");

flag::item g_pointer_image("2022-11-01 QUORLUMVAR-6151 update whiteboard pointer", true);

constexpr char k_handles[] = "handles";

// The drivers the peer may pick, from the published schema: ids 0
// (automatic) and 5 are the peer's own choices and are not offered.
std::map<int32_t, std::string> offered_drivers() {
  std::map<int32_t, std::string> drivers;
  if (!plugin_abi::g_init_ifc) return drivers;
  const quorjson::element values = plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state())
                                       .get("settings.schema.desktop.desktop_driver.values");
  const auto* items = values.c_array();
  if (!items) return drivers;
  for (const quorjson::element& item : *items) {
    const quorjson::element* id = item.c_get("id");
    const quorjson::element* text = item.c_get("text");
    long long number = 0;
    std::string name;
    if (!id || id->c_number() == nullptr || !quorjson::simplify(id, number) || !text ||
        text->c_string() == nullptr || !quorjson::simplify(text, name) || name.empty()) {
      g_log.log(vexa::fmt("invalid driver scheme: %1%").add(item.to_javascript()).str());
      continue;
    }
    if (number == 0 || number == 5) continue;
    drivers[static_cast<int32_t>(number)] = name;
  }
  return drivers;
}

void announce_capabilities(desktop::socket_session& session) {
  for (const char* name : {"rfb_virtual", "req_control_f12", "unicode_keyboard"}) {
    session.send_status(k_handles, name, true);
  }
  netbuf admin;
  vexa_packet<bool>::push(admin, false);
  vexa_packet<bool>::push(admin, true);
  vexa_packet<bool>::push(admin, true);
  vexa_packet<std::string>::push(admin, "admin_mode");
  vexa_packet<std::string>::push(admin, k_handles);
  session.send_packet(admin);
  for (const char* name :
       {"elevated", "is_elevated", "can_handle_restart", "req_show_control", "req_show_hi_color", "clipboard"}) {
    session.send_status(k_handles, name, true);
  }
  if (g_pointer_image.enabled()) session.send_status(k_handles, "pointer_image", true);

  const std::map<int32_t, std::string> drivers = offered_drivers();
  netbuf record;
  for (const auto& [id, name] : drivers) {
    vexa_packet<int>::push(record, id);
    vexa_packet<std::string>::push(record, name);
  }
  vexa_packet<unsigned int>::push(record, static_cast<unsigned int>(drivers.size()));
  vexa_packet<bool>::push(record, true);
  vexa_packet<std::string>::push(record, "desktop_driver");
  vexa_packet<std::string>::push(record, k_handles);
  session.send_packet(record);
}

}  // namespace

desktop_session::desktop_session(plugin_abi::session_program_ifc* program) : program_(program) {
  ++desktop::counters::session;
}

desktop_session::~desktop_session() {
  program_.reset();
  --desktop::counters::session;
}

vexa_abi::refc_obj<plugin_abi::session_program_ifc> desktop_session::program() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return program_;
}

void desktop_session::release_session() {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> dropped;
  const std::lock_guard<std::mutex> hold(mutex_);
  std::swap(dropped, program_);
}

bool desktop_session::remote_version(int32_t version) {
  g_log.log(vexa::fmt("remote ver: %1%").add(std::to_string(version)).str());
  peer_version_ = version;
  return true;
}

plugin_abi::socket_sink* desktop_session::create_socket(plugin_abi::socket_trans* transport) {
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> held = program();
  if (!held) throw vexa::exception::function("create_socket");
  plugin_abi::session_program_ifc* const program = held.raw();
  const int32_t peer_version = peer_version_;
  const vexa::refc_obj<desktop::socket_session> session(
      new desktop::socket_session(transport, program, peer_version));
  vexa::refc_obj<desktop_socket> socket(new desktop_socket(session));
  try {
    quorjson::element qualities;
    vskr::decoder::quality_list(qualities);
    plugin::state_set(session->desktop_node(), "local.view_quality", qualities);
    quorjson::element timeout;
    timeout.make_number() = 10;
    plugin::state_set(session->desktop_node(), "whiteboard_timeout", timeout);
    if (peer_version > 9) g_log.log("will receive ready state");

    socket->create_options_callback();
    const std::string rec_init = "rec.init";
    program->callback_manage(xapi_in<std::string>::local(), &rec_init, socket.raw(), true);
    if (!socket->broadcast_name().empty() && plugin_abi::g_init_ifc) {
      plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &socket->broadcast_name(),
                                              socket.raw(), true);
    }

    g_log.log("send_init_data");
    for (const char* command : {"module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2"}) {
      session->send_command(command);
    }
    announce_capabilities(*session);
    session->remote_stream_pause(-1);
    netbuf ready;
    vexa_packet<std::string>::push(ready, "ready");
    session->send_packet(ready);
    session->set_ready();
  } catch (...) {
    socket->stop();
    throw;
  }
  // The options callback holds the socket until the socket's stop ends it,
  // so the pointer outlives this holder until the host takes its own.
  return socket.raw();
}
