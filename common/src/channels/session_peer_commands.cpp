#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "base/text/text.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace quor_lumvar {

namespace {

const flag::item g_print_ping_times("2021-11-16 QUORLUMVAR-5914 print ping times", true);

const vexa::errlog& command_log() {
  static const vexa::errlog log("handle_command");
  return log;
}

// The peer's session-control channel on the reliable channel.
constexpr int32_t k_control_code = -1;

bool runs_protocol2(const vexa::object<vexa::rptSafeChannel>& channel) {
  vexa::library_lock lock;
  return channel->protocol2();
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A string-map packet at the end of text, or false when it does not decode.
bool pop_map(const std::string& text, std::map<std::string, std::string>& map) {
  netbuf buffer = netbuf::from_string(text);
  try {
    vexa::pop_string_map(buffer, map);
    return true;
  } catch (const vexa::exception&) {
    return false;
  }
}

// Whether the command is one handle_command knows by its prefix. A string
// map without such a prefix may be the peer's restart credentials, which
// must not reach the log.
bool has_command_form(const std::string& command) {
  static const char* const prefixes[] = {
      "test",        "my_intern_reconnect", "version ",     "ping_call",   "close_connection",
      "remote_info", "remote_inf_",         "remote_state", "remote_call", "connection_time "};
  for (const char* prefix : prefixes) {
    if (starts_with(command, prefix)) return true;
  }
  return false;
}

void send_control(const vexa::object<vexa::rptSafeChannel>& channel, const netbuf& payload) {
  channel->send(k_control_code, payload);
}

netbuf remote_call_announcement(const std::map<std::string, std::string>& calls) {
  std::set<std::string> names;
  for (const auto& entry : calls) names.insert(entry.first);
  netbuf packet;
  for (auto name = names.rbegin(); name != names.rend(); ++name) vexa_packet<std::string>::push(packet, *name);
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(names.size()));
  vexa_packet<std::string>::push(packet, "c");
  netbuf text = netbuf::from_string("remote_call");
  text.append(packet);
  return text;
}

}  // namespace

void session::schedule_handle_command(const std::string& command) {
  vexa::start_member_call(get_executor(POOL_SESSION), vexa::object<session>(this), &session::handle_command, command);
}

vexa::object<vexa::rptSafeChannel> session::copy_safe_channel() {
  vexa::rec_lock lock(m_lock);
  return m_safe_channel;
}

int64_t session::session_duration_now() const {
  const int64_t since = m_connected_since;
  return m_connection_time + (since != 0 ? vexa::relative_time_t() + 1 - since : 0);
}

void session::write_session_duration() {
  quorjson::element duration;
  duration.make_number() = session_duration_now();
  m_config->set_value("connection.session_duration", duration);
}

void session::peer_connected(const std::string& command) {
  if (g_print_ping_times.enabled()) {
    {
      vexa::rec_lock hold(m_lock);
      m_peer_pings = false;
    }
    try {
      post_rtt(true);
    } catch (...) {
    }
  }
  {
    vexa::rec_lock hold(m_lock);
    m_link_up = true;
  }
  m_remote_version = command.substr(8);
  const vexa::object<vexa::rptSafeChannel> channel = copy_safe_channel();

  if (m_session_type == SESSION_DESK) {
    try {
      control_rpc_ref()->peer_version(m_remote_version);
    } catch (...) {
    }
    try {
      if (!runs_protocol2(channel)) send_control(channel, restart_credentials(channel));
    } catch (...) {
    }
  }

  const int64_t now = vexa::relative_time_t();
  if (m_connected_since != 0) {
    try {
      const int32_t total = static_cast<int32_t>(m_connection_time + now + 1 - m_connected_since);
      send_control(channel, netbuf::from_string("connection_time " + std::to_string(total)));
    } catch (...) {
    }
    try {
      append_chat_session(get_translator().translate("session", "[output=gui]has restarted the connection."), false,
                          m_session_type == SESSION_DESK ? "desk" : "client", false);
    } catch (...) {
    }
  } else {
    m_connected_since = now + 1;
    m_connection_time = 0;
  }

  try {
    callback().cb_session_continue();
  } catch (...) {
  }
  write_session_duration();
  m_config->set("connection.status", "up");
  m_config->set("connection.remote_version", m_remote_version);

  try {
    std::map<std::string, std::string> calls;
    cb_remote_call(calls);
    send_control(channel, remote_call_announcement(calls));
  } catch (...) {
  }
  try {
    m_plugins.connected();
  } catch (...) {
  }
}

netbuf session::restart_credentials(const vexa::object<vexa::rptSafeChannel>& channel) {
  std::map<std::string, std::string> secrets;
  channel->secret_get(secrets);
  const std::map<std::string, std::string> credentials = {
      {"m_sid_string", m_config->get("session_params.sid_string")},
      {"m_key_string", m_config->get("session_params.key_string")},
      {"m_sec_1", secrets["secret_remote"]},
      {"m_sec_2", secrets["secret_local"]},
  };
  netbuf packet;
  vexa::push_string_map(packet, credentials);
  return packet;
}

void session::peer_credentials(const std::string& command) {
  std::map<std::string, std::string> credentials;
  if (!pop_map(command, credentials)) return;
  if (!credentials.count("m_sid_string") || !credentials.count("m_key_string")) return;
  command_log().log_fmt("got sid string");
  if (!credentials.count("m_sec_1") || !credentials.count("m_sec_2")) return;
  try {
    copy_safe_channel()->secret_set(
        {{"secret_local", credentials["m_sec_1"]}, {"secret_remote", credentials["m_sec_2"]}});
  } catch (...) {
  }
}

void session::handle_command(std::string command) {
  const vexa::errlog& log = command_log();
  std::map<std::string, std::string> decoded;
  const bool may_hold_secrets = !has_command_form(command) && pop_map(command, decoded);
  log.log_fmt_s("new request :%1%", may_hold_secrets ? std::string() : std::string(command.c_str()));

  if (starts_with(command, "test")) {
    try {
      callback().cb_test(command);
    } catch (...) {
    }
  }

  if (command == "my_intern_reconnect") {
    log.log_fmt("restarting session");
    try {
      m_plugins.reconnecting_session();
    } catch (...) {
    }
    try {
      callback().cb_restarting();
    } catch (...) {
    }
    return;
  }
  if (starts_with(command, "version ")) {
    peer_connected(command);
    return;
  }
  if (command == "ping_call") return;
  if (command == "close_connection" || command == "close_connection_cc") {
    log.log_fmt("stopping session");
    try {
      stop();
    } catch (...) {
    }
    try {
      copy_safe_channel()->stop(0, true);
    } catch (...) {
    }
    return;
  }
  if (starts_with(command, "remote_info") || starts_with(command, "remote_inf_")) {
    try {
      m_plugins.forward_to_sysinfo_init(command);
    } catch (...) {
    }
    return;
  }
  if (starts_with(command, "remote_state")) {
    // The map is what follows the command word; none of its bytes may
    // come from the word itself.
    std::map<std::string, std::string> state;
    if (!pop_map(command.substr(12), state)) return;
    try {
      m_config->append("remote_state", state);
    } catch (...) {
    }
    return;
  }
  if (starts_with(command, "remote_call")) {
    try {
      m_plugins.remote_call(command);
    } catch (...) {
    }
    return;
  }
  if (starts_with(command, "connection_time ")) {
    const int total = vexa::atoi(command.substr(16));
    if (total >= 1) {
      m_connected_since = vexa::relative_time_t() + 1;
      m_connection_time = total;
    }
    write_session_duration();
    return;
  }
  peer_credentials(command);
}

}  // namespace quor_lumvar
