#include "desktop/socket_session.h"

#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/item.h"
#include "vskr/protocol/clipboard.h"

namespace desktop {

namespace {

const vexa::errlog g_log("desktop");

flag::item g_clear_clipboard_at_end("2020-11-10 QUORLUMVAR-5584 clear remote clipboard when session ends", true);

std::string program_text(plugin_abi::session_program_ifc* program) {
  std::string text;
  program->session_broadcast(text_into(text));
  return text;
}

plugin_abi::state_ref program_state(plugin_abi::session_program_ifc* program, const std::string& path) {
  return plugin_abi::state_ref(program->state(xapi_in<std::string>::local(), &path));
}

const char* text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

plugin_abi::result_out text_into(std::string& text) {
  return {[](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); }, &text};
}

void plugin_caps::reset() {
  for (std::atomic<bool>* flag :
       {&can_handle_F12, &can_handle_unicode, &can_handle_admin, &admin_active, &can_handle_black,
        &can_handle_clipboard, &can_handle_pointer_image, &is_admin, &creds_always, &is_elevated, &is_vista,
        &restart_active, &can_handle_restart, &can_req_show_control, &can_req_show_hi_color,
        &can_handle_reboot_norm, &can_handle_reboot_safe, &can_desktop_driver}) {
    flag->store(false);
  }
  const std::lock_guard<std::recursive_mutex> hold(lock);
  monitor_ids.clear();
  monitors.clear();
}

socket_session::socket_session(plugin_abi::socket_trans* socket, plugin_abi::session_program_ifc* program,
                               int32_t peer_version)
    : socket_(socket),
      program_(program),
      peer_version_(peer_version),
      caps_(new plugin_caps),
      command_channel_(peer_version >= 10),
      stream_channel_(peer_version >= 10),
      basic_channel_(peer_version > 1) {
  if (!program) throw vexa::exception::function("socket_session");
  broadcast_group_ = program_text(program);
  desktop_node_ = program_state(program, "desktop");
  program_root_ = program_state(program, "");
  program_root_.settings_init();
  g_log.log(vexa::fmt("channel virtuals basic=%1% CMD=%2% RFB=%3%")
                .add(text_of(basic_channel_))
                .add(text_of(command_channel_))
                .add(text_of(stream_channel_))
                .str());
}

socket_session::~socket_session() = default;

vexa_abi::refc_obj<plugin_abi::session_program_ifc> socket_session::program() {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  return program_;
}

vexa_abi::refc_obj<plugin_abi::socket_trans> socket_session::socket() {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  return socket_;
}

void socket_session::send_packet(const netbuf& packet) {
  if (command_channel_ && ready_) {
    const vexa_abi::refc_obj<plugin_abi::socket_trans> to_peer = socket();
    if (!to_peer) return;
    netbuf tagged(packet);
    vexa_packet<std::string>::push(tagged, "c");
    to_peer->send(tagged.get_ptr());
    return;
  }
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> to_core = program();
  if (!to_core) return;
  netbuf forwarded(packet);
  vexa_packet<std::string>::push(forwarded, "desktop");
  forwarded.prepend("fwd_cmd ", 8);
  to_core->send_reliable(forwarded.get_ptr());
}

void socket_session::send_command(const std::string& text) {
  if (command_channel_ && ready_) {
    netbuf packet;
    vexa_packet<std::string>::push(packet, text);
    send_packet(packet);
    return;
  }
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> to_core = program();
  if (!to_core) return;
  netbuf bare = netbuf::from_string(text);
  to_core->send_reliable(bare.get_ptr());
}

void socket_session::send_status(const std::string& category, const std::string& name, bool flag) {
  netbuf record;
  vexa_packet<bool>::push(record, flag);
  vexa_packet<std::string>::push(record, name);
  vexa_packet<std::string>::push(record, category);
  send_packet(record);
}

void socket_session::remote_stream_pause(int32_t type) {
  if (type > 0) {
    netbuf pause;
    vexa_packet<int>::push(pause, type);
    vexa_packet<std::string>::push(pause, "remote_stream_pause");
    send_packet(pause);
  } else {
    send_command(type == 0 ? "remote_stream_pause" : "remote_stream_play");
  }
}

void socket_session::set_control(bool control) {
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> to_core = program();
  if (to_core) to_core->status(sharing_streams != 0, control, viewing_streams != 0);
}

void socket_session::show_remote_message(const std::string& text) {
  vexa::tr_callback* translator = plugin::get_translator();
  quorjson::element message;
  message["title"].make_string() = translator->translate("desktop", "[]Remote desktop");
  message["text"].make_string() = translator->translate("desktop", text.c_str());
  call_handler(program_root_, "message.remote", message, true);
}

vexa::fut<quorjson::element> socket_session::call_handler(const plugin_abi::state_ref& node, const std::string& name,
                                                          const quorjson::element& value, bool missing_handler) {
  if (!node) {
    vexa::fut<quorjson::element> failed;
    failed.set_exception(vexa::exception::function("call_handler"));
    return failed;
  }
  return node.call(name, value, missing_handler);
}

void socket_session::clipboard_changed(bool viewing, bool enabled, bool notify) {
  if (notify) {
    netbuf record;
    vexa_packet<bool>::push(record, enabled);
    vexa_packet<bool>::push(record, viewing);
    vexa_packet<std::string>::push(record, "clipboard");
    send_packet(record);
    const vexa_abi::refc_obj<plugin_abi::session_program_ifc> to_core = program();
    if (to_core) {
      const std::map<std::string, std::string> line{
          {"text", enabled ? "enabled clipboard." : "disabled clipboard."}, {"translate", "true"}};
      to_core->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
    }
  }
  if (g_clear_clipboard_at_end.enabled() && enabled) {
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    (viewing ? clipboard_viewing_ : clipboard_sharing_) = true;
  }
  if (!enabled) vskr::clear_local_clipboard();
}

bool socket_session::clipboard_used() const {
  const std::lock_guard<std::recursive_mutex> hold(lock_);
  return clipboard_viewing_ || clipboard_sharing_;
}

void socket_session::notice(const std::string& text) {
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> to_core = program();
  if (!to_core) return;
  const std::map<std::string, std::string> line{{"text", text}, {"header", "simple"}, {"translate", "true"}};
  to_core->chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
}

void socket_session::disconnect() {
  vexa_abi::refc_obj<plugin_abi::socket_trans> socket;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    std::swap(socket, socket_);
    std::swap(program, program_);
  }
}

}  // namespace desktop
