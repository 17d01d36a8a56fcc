#include "desktop/options_state_callback.h"

#include <map>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "common/plugin-host/plugin_translator.h"
#include "desktop/counters.h"
#include "flags/item.h"
#include "vskr/protocol/vocabulary.h"

namespace {

const vexa::errlog g_features_log("desktop plugin features");

flag::item g_resolution_v4("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);
flag::item g_azure_user_names("2021-04-19 QUORLUMVAR-5745 read azuread usernames", true);

using text_map = std::map<std::string, std::string>;

// The string members of an object; anything else reads as no texts.
text_map texts_of(const quorjson::element& argument) {
  text_map texts;
  const quorjson::element::object_type* members = argument.c_object();
  if (!members) return texts;
  for (const auto& [key, value] : *members) {
    bool found = false;
    std::string text = value.to_stdstring(&found);
    if (found) texts.emplace(key, std::move(text));
  }
  return texts;
}

std::string text_at(const text_map& texts, const std::string& key) {
  const auto found = texts.find(key);
  return found == texts.end() ? std::string() : found->second;
}

bool is_true(const text_map& texts, const std::string& key) { return text_at(texts, key) == "true"; }

std::vector<std::string> split_at(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

struct credentials {
  std::string user;
  std::string domain;
};

// The peer's log-on wants a user and a domain apart, while people type
// "DOMAIN\user" or "user@domain" (and "DOMAIN\user@tenant" for directory
// accounts in the cloud, whose at sign belongs to the user).
credentials split_user_name(std::string user, std::string domain) {
  const std::string::size_type first = user.find_first_not_of('\\');
  user.erase(0, first == std::string::npos ? user.size() : first);
  const bool both = user.find('@') != std::string::npos && user.find('\\') != std::string::npos;
  if (domain.empty() && user.find('@') != std::string::npos && !(both && g_azure_user_names.enabled())) {
    const std::vector<std::string> parts = split_at(user, '@');
    if (parts.size() > 1) {
      domain = parts[1];
      user = parts[0];
    }
  }
  if (domain.empty() && user.find('\\') != std::string::npos) {
    const std::vector<std::string> parts = split_at(user, '\\');
    if (parts.size() > 1) {
      domain = parts[0];
      user = parts[1];
    }
  }
  if (domain.empty()) domain = ".";
  return {user, domain};
}

netbuf packet_of(const std::string& name) {
  netbuf packet;
  vexa_packet<std::string>::push(packet, name);
  return packet;
}

// What "request" sends once the socket runs.
void show_desktop(desktop_socket& socket, bool control) {
  const vexa::refc_obj<desktop::socket_session> session = socket.get_socket_session();
  if (control) {
    session->send_packet(packet_of("show_desktop_control"));
  } else {
    session->send_command("show_desktop");
  }
}

}  // namespace

desktop_socket::options_state_callback::options_state_callback(desktop_socket* socket,
                                                               vskr::resolution::i_resolution_manager& resolutions)
    : socket_(socket), resolutions_(resolutions) {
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

bool desktop_socket::options_state_callback::allowed(bool viewing) {
  const plugin_abi::state_ref& root = socket_->program_root();
  if (root.settings_get_string(viewing ? "desktop.view" : "desktop.stream") == "true") return true;
  g_features_log.log(viewing ? "viewing is disabled" : "streaming is disabled");
  quorjson::element message;
  message["text"].make_string() = plugin::get_translator()->translate(
      "desktop", viewing ? "[]You are not allowed to view remote desktop. Please contact your system administrator."
                         : "[]You are not allowed to share your desktop. Please contact your system administrator.");
  socket_->get_socket_session()->call_handler(root, "message.async", message, true);
  return false;
}

void desktop_socket::options_state_callback::request(const quorjson::element& argument) {
  if (!allowed(true)) return;
  socket_->get_socket_session()->notice("has requested desktop viewing.");
  const text_map texts = texts_of(argument);
  const bool best_quality = is_true(texts, "best_quality");
  if (best_quality || is_true(texts, "high_speed")) {
    quorjson::element quality;
    quality.make_string() = best_quality ? "best_quality" : "high_speed";
    socket_->program_root().settings_set("desktop.view_quality", quality,
                                         plugin_abi::settings_origin::CommandLine);
  }
  const bool control = is_true(texts, "control");
  // The peer takes the request only once this socket runs; a stop before
  // that fails the promise and nothing goes out.
  const vexa::fut<int32_t> running = socket_->running();
  const vexa::refc_obj<desktop_socket> socket = socket_;
  running.then(vexa::executor::immediate(), vexa::runnable_of([socket, running, control] {
                 if (running.status() == vexa::fut_set) show_desktop(*socket, control);
               }));
}

void desktop_socket::options_state_callback::admin_enable(const quorjson::element& argument) {
  const text_map texts = texts_of(argument);
  const bool no_credentials = socket_->caps().is_admin || is_true(texts, "remote_dialog");
  credentials given;
  std::string password;
  if (!no_credentials) {
    given = split_user_name(text_at(texts, "username"), text_at(texts, "domain"));
    password = text_at(texts, "password");
  }
  netbuf packet;
  vexa_packet<std::string>::push(packet, "admin_pwd");
  vexa_packet<std::string>::push(packet, "");
  vexa_packet<bool>::push(packet, no_credentials);
  vexa_packet<std::string>::push(packet, password);
  vexa_packet<std::string>::push(packet, given.domain);
  vexa_packet<std::string>::push(packet, given.user);
  vexa_packet<std::string>::push(packet, "admin_pwd");
  socket_->get_socket_session()->send_packet(packet);
}

quorjson::element desktop_socket::options_state_callback::change_resolution(const quorjson::element& wanted) {
  quorjson::element answer;
  try {
    if (m_node.get("local.resolutions").c_array()) {
      resolutions_.change(wanted);
      answer.make_number() = 1;
      return answer;
    }
    // The first change of the session keeps the screens as they were, for
    // the stream runner to put back when the stream stops.
    const quorjson::element current = resolutions_.query_local();
    resolutions_.change(wanted);
    plugin::state_set(m_node, "local.resolutions", current);
    answer.make_number() = 1;
  } catch (const vexa::exception&) {
    answer.make_number() = 0;
  }
  return answer;
}

quorjson::element desktop_socket::options_state_callback::handle_callback(const std::string& name,
                                                                           const quorjson::element& argument) {
  quorjson::element answer;
  if (name == "request") {
    request(argument);
  } else if (name == "stream") {
    if (allowed(false)) socket_->streaming_start(texts_of(argument));
  } else if (name == "admin_enable") {
    admin_enable(argument);
  } else if (name == "restart_enable") {
    socket_->get_socket_session()->send_packet(packet_of("restart_init"));
  } else if (name == "restart_stop") {
    socket_->get_socket_session()->send_packet(packet_of("restart_stop"));
  } else if (name == "req_reboot") {
    const text_map texts = texts_of(argument);
    const std::string type = text_at(texts, "type");
    netbuf packet;
    vexa_packet<bool>::push(packet, is_true(texts, "force"));
    vexa_packet<std::string>::push(packet, type.empty() ? "normal" : type);
    vexa_packet<std::string>::push(packet, "req_reboot");
    socket_->get_socket_session()->send_packet(packet);
  } else if (name == "req_black_screen") {
    const std::string* text = argument.c_string();
    netbuf packet;
    vexa_packet<bool>::push(packet, text && *text == "enable");
    vexa_packet<std::string>::push(packet, "req_black_screen");
    socket_->get_socket_session()->send_packet(packet);
  } else if (name == "set_whiteboard_timeout") {
    const long long* seconds = argument.c_number();
    socket_->get_socket_session()->send_packet(
        packet_of("WhiteboardTimeout=" + std::to_string(seconds ? *seconds : 10)));
  } else if (name == "query_resolutions") {
    answer = resolutions_.query_all();
  } else if (name == "query_resolutions.local") {
    answer = resolutions_.query_local();
  } else if (name == "calculate_optimal_resolution") {
    const quorjson::element* local = argument.c_get("local_monitor");
    const quorjson::element* remote = argument.c_get("remote_monitor");
    const quorjson::element* method_value = argument.c_get("method");
    const std::string* method = method_value ? method_value->c_string() : nullptr;
    quorjson::element best;
    if (local && remote &&
        vskr::resolution::calculate_optimal(*local, *remote, method && *method == "optimal_dpi", best)) {
      answer["width"] = best["w"];
      answer["height"] = best["h"];
      const quorjson::element* monitor_name = remote->c_get("name");
      answer["name"] = monitor_name ? *monitor_name : quorjson::element();
    } else {
      answer.make_string();
    }
  } else if (name == "change_resolution") {
    answer = change_resolution(argument);
  }
  return answer;
}

vexa::fut<quorjson::element> desktop_socket::options_state_callback::handle_callback_ex(
    const std::string& name, const quorjson::element& argument) {
  if (name == "query_resolutions.check") return m_node.call("query_resolutions.remote", argument);
  if (name == "change_resolution.check") return m_node.call("change_resolution.remote", argument);
  return plugin::state_callback_proxy::handle_callback_ex(name, argument);
}
