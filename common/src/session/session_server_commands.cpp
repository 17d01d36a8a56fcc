#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/log/errlog.h"
#include "base/core/exception.h"
#include "base/tasks/fut.h"
#include "base/json/json.h"
#include "base/threads/locks.h"
#include "base/log/fmt.h"
#include "base/text/markup.h"
#include "base/net-buffers/netbuf.h"
#include "base/core/object.h"
#include "base/net-buffers/packet.h"
#include "base/system/sysquery.h"
#include "base/tasks/task.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace quor_lumvar {

namespace {

const flag::item g_delay_sending_nifs("2018-12-06 QUORLUMVAR-5206 delay sending network interfaces", true);
const flag::item g_invite_external_operators("2022-02-18 QUORLUMVAR-5975 add support for inviting external operators",
                                             false);

using string_map = std::map<std::string, std::string>;

constexpr int k_command_text_bytes = 64;
constexpr char k_features_prefix[] = "features";
// "features" and its terminating zero byte.
constexpr int k_features_prefix_bytes = 9;
constexpr char k_open_at_end_prefix[] = "open_at_end ";
constexpr int k_open_at_end_prefix_bytes = 12;
constexpr int k_server_message_style = 1025;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_features_command(const netbuf& payload) {
  if (payload.size() < k_features_prefix_bytes) return false;
  char head[k_features_prefix_bytes];
  payload.copy_front(head, k_features_prefix_bytes);
  return std::string(head, k_features_prefix_bytes) == std::string(k_features_prefix, k_features_prefix_bytes);
}

netbuf after_prefix(const netbuf& payload, int prefix_bytes) {
  return netbuf(payload, prefix_bytes, payload.size() - prefix_bytes);
}

std::string translate(const char* text) { return get_translator().translate("session", text); }

// A text read as an unsigned decimal number; no number reads as 0.
uint64_t unsigned_of(const std::string& text) {
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

const std::string* find(const string_map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

std::string text_of(const string_map& map, const char* key) {
  const std::string* value = find(map, key);
  return value ? *value : std::string();
}

// An id from the server becomes one member of a configuration node; a dot
// or a bracket would reach past that member or grow an array.
bool is_plain_member_name(const std::string& name) {
  return !name.empty() && name.find_first_of(".[]") == std::string::npos;
}

quorjson::element json_number(long long value) {
  quorjson::element number;
  number.make_number() = value;
  return number;
}

// The plug-in features as a json object: plug-in name to an object of
// feature key to text. The document reads a member name with a dot or a
// bracket as a path, so such names from the server are left out.
quorjson::element features_object(const std::map<std::string, string_map>& features) {
  quorjson::element object;
  quorjson::element::object_type& plugins = object.make_object();
  for (const auto& [plugin, values] : features) {
    if (!is_plain_member_name(plugin)) continue;
    quorjson::element::object_type& entries = plugins[plugin].make_object();
    for (const auto& [key, value] : values) {
      if (is_plain_member_name(key)) entries[key].make_string() = value;
    }
  }
  return object;
}

void answer_invitation(const vexa::object<session>& owner, const std::string& id,
                       const vexa::svar2<quorjson::element>& answer) {
  std::string action;
  if (answer.tag() == 1) {
    if (const quorjson::element::object_type* members = answer.value().c_object()) {
      const auto found = members->find("action");
      if (found != members->end()) action = found->second.to_stdstring();
    }
  }
  session& s = *owner;
  try {
    if (action == "yes") s.control_rpc_ref()->invitation_answer(true, id);
    if (action == "no") s.control_rpc_ref()->invitation_answer(false, id);
  } catch (...) {
  }
  s.m_config->erase_value("invite_allow_dialog." + id);
}

void invitation_request(session& s, const string_map& request) {
  const std::string id = text_of(request, "invite-allow-join");
  if (!is_plain_member_name(id)) return;
  const std::string key = "invite_allow_dialog." + id;
  if (s.m_config->get(key) == "shown") return;
  s.m_config->set(key, "shown");

  std::string operator_name = text_of(request, "operator-name");
  if (operator_name.empty()) operator_name = translate("Invited operator");
  // Filled in one pass, so that an operator name cannot bring in the
  // session name's placeholder.
  const std::string text = vexa::fmt(translate("[output=html]<_arg _T=\"operator_name\">%1%</_arg> would like to "
                                               "join the session:<br/><_arg _T=\"session_name\">%2%</_arg>"))
                               .add(escape_html(operator_name))
                               .add(escape_html(text_of(request, "session-name")))
                               .str();

  vexa::fut<quorjson::element> answer;
  try {
    answer = s.callback().cb_question("", text, translate("Allow"), translate("Deny"));
  } catch (...) {
    // Nobody was asked: a later request of the operator must ask again.
    s.m_config->erase_value(key);
    return;
  }
  const vexa::executor pool = get_executor(POOL_SESSION);
  vexa::start_call(pool, &answer_invitation, vexa::object<session>(&s), id, vexa::start_catch(pool, answer));
}

void server_message(session& s, const netbuf& payload) {
  string_map map;
  netbuf packet = payload;
  vexa::pop_string_map(packet, map);

  std::optional<uint64_t> disconnect_delay;
  if (const std::string* disconnect = find(map, "disconnect")) disconnect_delay = unsigned_of(*disconnect);

  if (find(map, "desk_dialog") || find(map, "client_dialog")) {
    if (find(map, "client_dialog") && s.m_session_type == session::SESSION_DESK)
      s.m_config->set("options.eos_dialog_client", payload.to_string());
    return;
  }
  if (const std::string* dialog = find(map, "dialog")) {
    s.m_config->set("options.eos_dialog", *dialog);
    return;
  }
  if (find(map, "message") || disconnect_delay) {
    // The server's texts go into chat lines and message boxes that are
    // shown as HTML; only its labels are markup by design.
    std::string message;
    if (const std::string* text = find(map, "message")) {
      message = escape_html(*text);
    } else {
      message = vexa::fmt(translate("[output=gui]You will be disconnected in <_arg _T=\"sec\">%1%</_arg>"))
                    .add(escape_html(text_of(map, "disconnect")))
                    .str() +
                "s.";
    }
    if (disconnect_delay == 0u) {
      s.stop();
      message = translate("The connection was closed by the Proxy.");
    }
    const bool attach = find(map, "chat_attach") != nullptr;
    if (disconnect_delay || find(map, "chat") || attach) {
      std::string line;
      if (attach) {
        line = text_of(map, "chat_attach") + message;
      } else if (const std::string* label = find(map, "cp_label")) {
        line = *label + message;
      } else {
        line = "<font color=e0137c><b>Quor Vantrel:</b></font><font color=000000> " + message + "</font>";
      }
      s.append_chat_session(line, false, "conf_proxy", attach);
    }
    if (disconnect_delay || find(map, "msgbox")) {
      try {
        s.callback().cb_message(translate("Message from the Vantrel"), message, k_server_message_style);
      } catch (...) {
      }
    }
    return;
  }
  if (g_invite_external_operators.enabled() && s.m_session_type == session::SESSION_DESK) invitation_request(s, map);
}

}  // namespace

vexa::object<quor::control_rpc> session::control_rpc_ref() {
  vexa::rec_lock hold(m_lock);
  return m_control_rpc;
}

void session::func(const netbuf& payload, const vexa::object<vexa::rpcWrapperSink::reply>&) {
  if (is_features_command(payload)) {
    vexa::rec_lock hold(m_lock);
    m_plugin_features.clear();
    netbuf features = after_prefix(payload, k_features_prefix_bytes);
    try {
      quor::pop_map_of_maps(features, m_plugin_features);
    } catch (const vexa::exception&) {
    }
  }
  vexa::start_member_call(get_executor(POOL_SESSION), vexa::object<session>(this), &session::func_handle, payload);
}

void session::func_handle(netbuf payload) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  char head[k_command_text_bytes];
  const std::string command(head, static_cast<size_t>(payload.copy_front(head, k_command_text_bytes)));
  log.log_fmt_s("got: %1%", std::string(command.c_str()));

  // The rows that end without handing the payload to the GUI.
  if (command == "send_network_interfaces" && g_delay_sending_nifs.enabled() && m_session_type == SESSION_CLIENT) {
    vexa::rec_lock hold(m_lock);
    if (!m_safe_channel) {
      m_send_nifs = true;
      return;
    }
  }
  if (starts_with(command, "attached_sessions")) {
    try {
      callback().cb_attached_sessions(payload);
    } catch (...) {
    }
    return;
  }

  try {
    if (command == "close_connection") {
      log.log_fmt("stopping session");
      stop();
      vexa::object<vexa::rptSafeChannel> channel;
      {
        vexa::rec_lock hold(m_lock);
        channel = m_safe_channel;
      }
      if (channel) channel->stop(0, true);
    } else if (command == "dont_reconnect") {
      vexa::rec_lock hold(m_lock);
      m_keep_running = false;
    } else if (command == "send_network_interfaces") {
      control_rpc_ref()->network_interfaces(vexa::get_nifs(true));
    } else if (command == "pause_connection") {
      force_stop();
    } else if (starts_with(command, k_open_at_end_prefix)) {
      m_config->set("options.open_at_end", after_prefix(payload, k_open_at_end_prefix_bytes).to_string());
    } else if (starts_with(command, "send_audit_events")) {
      netbuf rest = payload;
      int events = 0;
      vexa_packet<int>::pop(rest, events);
      payload = rest;
      m_config->set_value("options.send_audit_events", json_number(events));
    } else if (command == "send_chat_transcript") {
      m_config->set_value("options.send_chat_transcript", json_number(1));
    } else if (command == "send_chat_live") {
      m_config->set_value("options.send_chat_live", json_number(1));
    } else if (command == "send_rec_data") {
      m_config->set_value("options.send_rec_data", json_number(1));
    } else if (is_features_command(payload)) {
      m_config->erase_value("features");
      netbuf packet = after_prefix(payload, k_features_prefix_bytes);
      std::map<std::string, string_map> features;
      quor::pop_map_of_maps(packet, features);
      m_config->set_value("features", features_object(features));
    } else {
      server_message(*this, payload);
    }
  } catch (...) {
  }

  try {
    callback().cb_rpc(payload);
  } catch (...) {
  }
}

}  // namespace quor_lumvar
