#include "desktop/options_state_callback.h"

#include "desktop/counters.h"
#include "flags/item.h"

namespace {

flag::item g_resolution_v4("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);

}  // namespace

desktop_socket::options_state_callback::options_state_callback(desktop_socket* socket) : socket_(socket) {
  ++desktop::counters::socket_options;
  m_node = socket->get_socket_session()->desktop_node();
}

desktop_socket::options_state_callback::~options_state_callback() { --desktop::counters::socket_options; }

void desktop_socket::options_state_callback::register_handlers() {
  for (const char* name : {"request", "stream", "admin_enable", "restart_enable", "restart_stop", "req_reboot",
                           "req_black_screen", "set_whiteboard_timeout"}) {
    state_callback_add(name);
  }
  if (!g_resolution_v4.enabled()) return;
  for (const char* name : {"query_resolutions", "query_resolutions.check", "change_resolution",
                           "change_resolution.check", "query_resolutions.local", "calculate_optimal_resolution"}) {
    state_callback_add(name);
  }
}

quorjson::element desktop_socket::options_state_callback::handle_callback(const std::string&,
                                                                           const quorjson::element&) {
  return {};
}
