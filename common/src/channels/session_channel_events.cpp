#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "flags/item.h"

namespace quor_lumvar {

namespace {

const flag::item g_peer_ping_times("2021-11-16 QUORLUMVAR-5914 print ping times", true);
const flag::item g_recheck_status("2021-11-11 QUORLUMVAR-5900 recheck connection status", true);

// The session's own control channel on the reliable channel; every other
// code belongs to a plug-in socket.
constexpr int32_t k_control_code = -1;

constexpr std::string_view k_ping{"ping\0", 5};
constexpr std::string_view k_pong{"pong\0", 5};
constexpr std::string_view k_plugin_negotiation = "module_plugin_";
constexpr std::string_view k_direct_connection = "direct_connection";

// Commands of the peer meant for its desktop plug-in, whole or by prefix.
constexpr std::array<std::string_view, 16> k_desktop_commands = {
    "req_disable_whiteboard",   "req_control",
    "req_enable_whiteboard",    "show_desktop",
    "display_desktop",          "desk_connection_closed_1",
    "desk_connection_closed_0", "remote_control_enable",
    "remote_control_disable",   "remote_stream_pause",
    "remote_stream_play",       "local_user_active",
    "local_user_pasive",        "module_whiteboard",
    "module_whiteboard_new",    "module_whiteboard_new_2",
};
constexpr std::array<std::string_view, 4> k_desktop_prefixes = {
    "view_colors ",
    "WhiteboardTimeout=",
    "disable_background_streaming ",
    "fwd_cmd ",
};

// The packet string fields that mark a request for the system information
// plug-in: the name, its length as one byte and that length's byte count.
constexpr std::string_view k_sysinfo_markers[] = {
    {"remote_info\x0b\x01", 13},
    {"msinfo32\x08\x01", 10},
};

constexpr int k_max_restart_attempts = 15;
constexpr int64_t k_restart_step_ms = 2000;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_desktop_command(std::string_view text) {
  return std::find(k_desktop_commands.begin(), k_desktop_commands.end(), text) != k_desktop_commands.end() ||
         std::any_of(k_desktop_prefixes.begin(), k_desktop_prefixes.end(),
                     [&](std::string_view prefix) { return starts_with(text, prefix); });
}

// The length of the trailing marker field, 0 when there is none.
size_t sysinfo_marker_length(std::string_view text) {
  for (std::string_view marker : k_sysinfo_markers) {
    if (ends_with(text, marker)) return marker.size();
  }
  return 0;
}

void stop_channel(const vexa::object<vexa::rptSafeChannel>& channel, bool clean) {
  try {
    channel->stop(1, clean);
  } catch (...) {
  }
}

}  // namespace

void session::received(const netbuf&) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("not supported");
  throw vexa::exception::function("received");
}

void session::received_channel(int32_t channel, const netbuf& payload) {
  if (channel != k_control_code) {
    m_plugins.received_channel(channel, payload);
    return;
  }
  const std::string text = payload.to_string();
  if (starts_with(text, k_ping)) {
    if (!g_peer_ping_times.enabled()) return;
    try {
      vexa::object<vexa::rptSafeChannel> reliable;
      {
        vexa::rec_lock lock(m_lock);
        m_peer_pings = true;
        reliable = m_safe_channel;
      }
      std::string answer(k_pong);
      answer.append(text, k_ping.size());
      reliable->send(k_control_code, netbuf::from_string(answer));
    } catch (...) {
    }
    return;
  }
  if (starts_with(text, k_pong)) {
    if (!g_peer_ping_times.enabled()) return;
    try {
      netbuf sample = netbuf::from_string(text.substr(k_pong.size()));
      long long sent = 0;
      vexa_packet<long long>::pop(sample, sent);
      const int64_t now = vexa::relative_time();
      // The peer echoes our own clock; a time before our start or after
      // now is no sample (and would overflow the difference).
      if (sent >= 0 && sent <= now) {
        vexa::rec_lock lock(m_lock);
        m_peer_rtt_sum += now - sent;
        ++m_peer_rtt_count;
      }
    } catch (...) {
    }
    flush_tele();
    return;
  }
  if (starts_with(text, k_plugin_negotiation)) {
    m_plugins.plugins_handle_message(text.substr(k_plugin_negotiation.size()));
    return;
  }
  if (is_desktop_command(text)) {
    m_plugins.forward_to_deskop(text);
    return;
  }
  if (const size_t marker = sysinfo_marker_length(text)) {
    m_plugins.forward_to_sysinfo(text.substr(0, text.size() - marker));
    return;
  }
  if (!starts_with(text, k_direct_connection)) schedule_handle_command(text);
}

void session::channel_status(const std::string& status) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  const vexa::object<session> self(this);
  // Neither of the two quick calls may keep the status from its handling.
  try {
    if (status == "connected") m_plugins.query_server_plugins();
    if (status == "session_connect") {
      vexa::start_member_call(get_executor(POOL_SESSION), self, &session::check_connection);
    }
  } catch (const vexa::exception& e) {
    log.log(vexa::fmt("status %1% not forwarded: %2%").add(status).add(e.description()).str());
  }
  vexa::start_member_call(get_executor(POOL_SESSION), self, &session::channel_status_handle, status, 0);
}

void session::queue_empty() {}

void session::channel_reinit() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("channel_reinit");
  schedule_handle_command("my_intern_reconnect");
}

void session::channel_status_handle(const std::string& status, int) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt_s("status %1%", status);
  m_config->set("connection.channel_status", status);

  bool keep_running = false;
  vexa::object<vexa::rptSafeChannel> reliable;
  {
    vexa::rec_lock lock(m_lock);
    keep_running = m_keep_running;
    reliable = m_safe_channel;
  }

  if (status == "connected") {
    {
      vexa::rec_lock lock(m_lock);
      m_restart_attempts = 0;
    }
    if (g_recheck_status.enabled() && !keep_running) stop_channel(reliable, false);
    return;
  }

  if (status == "check_connect" || status == "broken") {
    if (status == "check_connect") {
      int64_t timer = 0;
      {
        vexa::rec_lock lock(m_lock);
        timer = std::exchange(m_restart_timer, 0);
      }
      if (timer != 0) {
        try {
          vexa::cancel_task(timer);
        } catch (...) {
        }
      }
    } else {
      m_config->set("connection.to", "");
    }
    if (keep_running) {
      try {
        callback().cb_reconnecting();
      } catch (...) {
      }
      start(true);
    } else {
      stop_channel(reliable, true);
    }
    return;
  }

  if (status == "connect_failed") {
    try {
      if (!keep_running) {
        stop_channel(reliable, true);
        return;
      }
      vexa::fut<int> due;
      int64_t replaced = 0;
      {
        vexa::rec_lock lock(m_lock);
        m_restart_attempts = std::min(m_restart_attempts, k_max_restart_attempts - 1) + 1;
        // One restart timer at a time: a timer whose handle were lost here
        // could no longer be cancelled by brake_sink.
        replaced = std::exchange(m_restart_timer, 0);
        due = vexa::ptimer(vexa::relative_time() + m_restart_attempts * k_restart_step_ms, &m_restart_timer);
      }
      if (replaced != 0) vexa::cancel_task(replaced);
      vexa::start_member_call(get_executor(POOL_SESSION), vexa::object<session>(this),
                              &session::channel_status_handle, std::string("check_connect"), due);
    } catch (...) {
    }
    return;
  }

  if (status == "session_connect") {
    try {
      callback().cb_session_connect();
    } catch (...) {
    }
    return;
  }

  if (status == "stopped") {
    log.log_fmt("stopping ...");
    vexa::start_member_call(get_executor(POOL_CONNECT), vexa::object<session>(this), &session::mux_disconnect);
    try {
      callback();
    } catch (...) {
      return;
    }
    log.log_fmt("clearing ...");
    vexa::object<vexa::rptSafeChannel> old_channel;
    {
      vexa::rec_lock lock(m_lock);
      m_link_up = false;
      m_keep_running = false;
      old_channel = m_safe_channel;
      m_safe_channel = vexa::object<vexa::rptSafeChannel>();
      m_connected_since = 0;
      m_connection_time = 0;
    }
    vexa::refc_obj<notification_i> notification = std::move(m_notification);
    try {
      clear_callback().cb_stopped();
    } catch (...) {
    }
    vexa::start_member_call(get_executor(POOL_SESSION), vexa::object<session>(this), &session::clear_plugins);
    if (notification) {
      notification->progress(0, 0);
      if (notification->is_open()) notification->write({{"status", "stop"}});
    }
    log.log_fmt("done");
  }
}

void session::cb_query_plugins(std::vector<plugin_description>& list) {
  vexa::object<quor::control_rpc> rpc;
  {
    vexa::rec_lock lock(m_lock);
    rpc = m_control_rpc;
  }
  list = rpc->query_plugins();
}

void session::mux_disconnect() {
  try {
    vexa::object<vexa::rptSRMux> mux;
    {
      vexa::rec_lock lock(m_lock);
      mux = m_mux;
    }
    brake_sink(true);
    mux->disconnect();
  } catch (...) {
  }
}

void session::post_running() {
  try {
    callback().cb_running();
  } catch (...) {
  }
}

void session::clear_plugins() { m_plugins.clear(); }

}  // namespace quor_lumvar
