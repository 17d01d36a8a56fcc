#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/log/metric.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace quor_lumvar {

namespace {

const flag::item g_print_ping_times("2021-11-16 QUORLUMVAR-5914 print ping times", true);
const flag::item g_drop_idle("2022-05-03 QUORLUMVAR-6012 drop idle connections", true);
const flag::item g_report_metric("2022-08-02 QUORLUMVAR-6067 report metric to server", false);

constexpr int32_t k_control_code = -1;
// A peer link quiet for longer than this is reported inactive.
constexpr int64_t k_quiet_ms = 40000;
// While it stays quiet, the report is repeated this long after the last.
constexpr int64_t k_report_again_ms = 39000;
constexpr int64_t k_report_base_ms = 80000;
// A multiplexer that received nothing for longer than this is dropped.
constexpr int64_t k_idle_mux_ms = 60000;
constexpr int64_t k_tele_batch_ms = 2000;

bool connected_now(const vexa::object<vexa::rptSafeChannel>& channel) {
  vexa::library_lock lock;
  return channel->connected;
}

std::vector<quorjson::element> changed_metrics() {
  static std::mutex mutex;
  static std::unique_ptr<vexa::metric::stats_snapshot_diff> snapshot;
  std::vector<quorjson::element> converted;
  std::lock_guard<std::mutex> guard(mutex);
  if (!snapshot)
    snapshot =
        std::make_unique<vexa::metric::stats_snapshot_diff>(std::vector<size_t>{15, 30, 90, 300}, nullptr, nullptr);
  for (const auto& [metric, difference] : snapshot->update()) {
    quorjson::element value;
    if (vexa::metric::to_json(metric, difference, value)) converted.push_back(std::move(value));
  }
  return converted;
}

}  // namespace

vexa::object<vexa::rptSRMux> session::copy_mux() {
  vexa::rec_lock lock(m_lock);
  return m_mux;
}

vexa::object<vexa::rptMsg> session::copy_msg() {
  vexa::rec_lock lock(m_lock);
  return m_msg;
}

void session::ping_call() {
  if (g_print_ping_times.enabled()) {
    try {
      copy_mux()->post_rtt();
    } catch (...) {
    }
    try {
      post_rpc_rtt();
    } catch (...) {
    }
    try {
      post_rtt(false);
    } catch (...) {
    }
    return;
  }
  try {
    const vexa::object<vexa::rptSafeChannel> channel = copy_safe_channel();
    if (connected_now(channel)) {
      channel->send(k_control_code, netbuf::from_string("ping_call"));
      return;
    }
  } catch (...) {
  }
  try {
    control_rpc_ref()->ping();
  } catch (...) {
  }
}

void session::post_rtt(bool force) {
  vexa::object<vexa::rptSafeChannel> channel;
  bool peer_pings = false;
  {
    vexa::rec_lock hold(m_lock);
    channel = m_safe_channel;
    peer_pings = m_peer_pings;
  }
  if (!channel || !connected_now(channel)) return;
  netbuf frame;
  if (force || peer_pings) {
    frame = netbuf::from_buffer("ping\0", 5);
    vexa_packet<int64_t>::push(frame, vexa::relative_time());
  } else {
    frame = netbuf::from_string("ping_call");
  }
  channel->send(k_control_code, frame);
}

void session::append_link_chat(const char* source) {
  try {
    append_chat_session(get_translator().translate("session", source), false,
                        m_session_type == SESSION_DESK ? "desk" : "client", false);
  } catch (...) {
  }
}

void session::check_connection() {
  const vexa::object<vexa::rptSafeChannel> channel = copy_safe_channel();
  if (!channel || m_connected_since == 0) return;

  const int64_t now = vexa::relative_time();
  int64_t last_received = 0;
  {
    vexa::library_lock lock;
    last_received = channel->last_received();
  }
  if (now - last_received <= k_quiet_ms) {
    if (m_link_up || !connected_now(channel)) return;
    {
      vexa::rec_lock hold(m_lock);
      m_link_up = true;
    }
    append_link_chat("[output=gui]Connection reestablished.");
    m_config->set("connection.status", "up");
    return;
  }

  if (m_link_up) {
    vexa::rec_lock hold(m_lock);
    m_link_up = false;
  } else if (now - m_inactive_reported < k_report_base_ms) {
    return;
  }
  m_inactive_reported = now - (k_report_base_ms - k_report_again_ms);
  append_link_chat("[output=gui]Connection inactive.");
  m_config->set("connection.status", "down");

  if (!g_drop_idle.enabled()) return;
  try {
    const vexa::object<vexa::rptSRMux> mux = copy_mux();
    if (!mux || vexa::relative_time() - mux->last_received() <= k_idle_mux_ms) return;
    vexa::errlog("quorlumvar", true, &m_log_name).log_fmt("session idle - issuing mux disconnected");
    mux->disconnect();
  } catch (...) {
  }
}

void session::flush_tele() {
  if (m_tele_pending.fetch_add(1) + 1 != 1) return;
  const vexa::object<session> self(this);
  vexa::schedule_task_executor(vexa::relative_time() + k_tele_batch_ms, vexa::stt_absolute, vexa::executor{},
                               vexa::runnable_of([self] { self->tele_report(); }));
}

void session::tele_report() {
  m_tele_pending.store(0);
  quorjson::element tele;
  quorjson::element::object_type& members = tele.make_object();
  try {
    int64_t rtt = 0;
    if (const vexa::object<vexa::rptSRMux> mux = copy_mux(); mux && mux->get_rtt(rtt)) {
      members["rtt.mux"].make_number() = rtt;
    }
  } catch (...) {
  }
  bool enabled = false;
  {
    vexa::rec_lock lock(m_lock);
    const auto mean = [&members](const char* member, int64_t& sum, int& count) {
      if (count <= 0) return;
      members[member].make_number() = sum / count;
      sum = 0;
      count = 0;
    };
    mean("rtt.rpc", m_rpc_rtt_sum, m_rpc_rtt_count);
    mean("rtt.e2e", m_peer_rtt_sum, m_peer_rtt_count);
    mean("connect.last", m_connect_time_sum, m_connect_count);
    enabled = m_tele_enabled;
  }
  if (g_report_metric.enabled()) {
    std::vector<quorjson::element> hist = changed_metrics();
    if (!hist.empty()) members["hist"].make_array() = std::move(hist);
  }
  if (members.empty()) return;

  vexa::errlog("quorlumvar", true, &m_log_name).log_fmt_s("tele: %1%", tele.to_javascript());
  if (!enabled) return;
  try {
    netbuf payload;
    tele.push(payload);
    copy_msg()->send("tele", payload);
  } catch (...) {
  }
}

void session::message(const vexa::object<vexa::rptMsg>& /*channel*/, const std::string& name, netbuf& payload) {
  try {
    if (m_plugins.session_message(name, payload)) return;
  } catch (const vexa::exception&) {
  }

  std::vector<std::string> strings;
  for (;;) {
    std::string text;
    try {
      vexa_packet<std::string>::pop(payload, text);
    } catch (const vexa::exception&) {
      break;
    }
    strings.push_back(std::move(text));
  }
  std::string line = "Post message function [" + name + "]:";
  for (const std::string& text : strings) line += " [" + text + "]";
  vexa::errlog("quorlumvar", true, &m_log_name).log_fmt_s("%1%", line);

  if (g_print_ping_times.enabled() && name == "error" && strings.size() == 2 &&
      strings.front().find(" tele ") != std::string::npos) {
    vexa::rec_lock lock(m_lock);
    m_tele_enabled = false;
  }
}

void session::append_chat_session(const std::string& text, bool send, const char* tag, bool attach) {
  std::map<std::string, std::string> line = {
      {"send", send ? "true" : "false"},
      {"text", text},
      {"translate", "false"},
      {"header", "simple"},
  };
  if (tag && *tag) line["tag"] = tag;
  if (attach) line["chat_attach"] = "true";
  netbuf packet;
  vexa::push_string_map(packet, line);
  m_plugins.invoke_callback("chat.append", packet);
}

}  // namespace quor_lumvar
