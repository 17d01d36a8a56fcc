#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../support/core_session.h"
#include "../support/peer_link.h"
#include "../support/session_pools.h"
#include "base/net-buffers/packet.h"
#include "base/threads/time.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using core_session::call_log;
using core_session::recording_session;
using quor_lumvar::session;
using session_pools::settle;
using vexa_testing::thrown_text;

constexpr const char* k_ping_flag = "2021-11-16 QUORLUMVAR-5914 print ping times";
constexpr const char* k_recheck_flag = "2021-11-11 QUORLUMVAR-5900 recheck connection status";

bool start_session_layer() {
  peer_link::start_session_layer();
  return true;
}

class channel_events : public core_session::session_fixture<start_session_layer> {
protected:
  // A desk session whose GUI is attached and whose first driver run has
  // begun, so that a restart can be scheduled.
  vexa::object<recording_session> running_session(
      const vexa::refc_obj<quor_lumvar::notification_i>& notification = {}) {
    vexa::object<recording_session> s = initialised_session(false, notification);
    s->requestcode();
    connect_pool.discard_all();
    vexa::rec_lock lock(s->m_lock);
    s->m_connect_running = false;
    return s;
  }
  // Hands a status to the session and runs what it posts to its pool.
  void status(session& s, const std::string& text) {
    s.channel_status(text);
    session_pool.run_all();
  }
  static bool connect_running(session& s) {
    vexa::rec_lock lock(s.m_lock);
    return s.m_connect_running;
  }
  static int attempts(session& s) {
    vexa::rec_lock lock(s.m_lock);
    return s.m_restart_attempts;
  }
  // The stops the reliable channels logged, by their clean flag.
  static std::vector<std::string> channel_stops(const vexa_testing::log_catcher& lines) {
    std::vector<std::string> stops;
    for (const std::string& line : lines.snapshot()) {
      const size_t at = line.find("stop(), stopping=0 clean=");
      if (at != std::string::npos) stops.push_back(line.substr(at + 25));
    }
    return stops;
  }
};

std::string packet_field(const std::string& text) {
  std::string packet;
  vexa_packet<std::string>::push(packet, text);
  return packet;
}

netbuf pong_with(long long sent) {
  netbuf packet = netbuf::from_string(std::string("pong\0", 5));
  vexa_packet<long long>::push(packet, sent);
  return packet;
}

// --- control texts from the peer

TEST_F(channel_events, each_control_text_reaches_the_first_receiver_whose_rule_it_matches) {
  struct Case {
    const char* name;
    int32_t code;
    std::string text;
    std::string plugin_call;  // empty: none
    std::string plugin_payload;
    bool peer_command;
  };
  const std::string arguments = packet_field("args");
  const Case cases[] = {
      {"plug-in socket data", 7, "abc", "received_channel 7", "abc", false},
      {"plug-in negotiation", -1, "module_plugin_offer desktop", "plugins_handle_message offer desktop", "", false},
      {"desktop command", -1, "req_control", "forward_to_deskop req_control", "", false},
      {"desktop command with a trailing blank", -1, "req_control ", "", "", true},
      {"last desktop command", -1, "module_whiteboard_new_2", "forward_to_deskop module_whiteboard_new_2", "", false},
      {"desktop prefix view_colors", -1, "view_colors 16", "forward_to_deskop view_colors 16", "", false},
      {"desktop prefix WhiteboardTimeout", -1, "WhiteboardTimeout=30", "forward_to_deskop WhiteboardTimeout=30", "",
       false},
      {"desktop prefix background streaming", -1, "disable_background_streaming 1",
       "forward_to_deskop disable_background_streaming 1", "", false},
      {"desktop prefix fwd_cmd", -1, "fwd_cmd chat hi", "forward_to_deskop fwd_cmd chat hi", "", false},
      {"prefix without its blank", -1, "view_colors", "", "", true},
      {"packet ending in msinfo32", -1, arguments + packet_field("msinfo32"), "forward_to_sysinfo", arguments, false},
      {"packet ending in remote_info", -1, arguments + packet_field("remote_info"), "forward_to_sysinfo", arguments,
       false},
      {"text that merely ends in msinfo32", -1, "open msinfo32", "", "", true},
      {"direct_connection", -1, "direct_connection", "", "", false},
      {"text beginning with direct_connection", -1, "direct_connection_request 1", "", "", false},
      {"peer command", -1, "version 4.4.2234.2", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::object<recording_session> s = initialised_session(false);
    plugins_of(*s).clear();
    const size_t posted = session_pool.posted();
    s->received_channel(c.code, netbuf::from_string(c.text));
    const std::vector<std::string> expected =
        c.plugin_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.plugin_call};
    EXPECT_EQ(plugins_of(*s).calls(), expected);
    if (!c.plugin_call.empty()) {
      EXPECT_EQ(plugins_of(*s).payloads(c.plugin_call), std::vector<std::string>{c.plugin_payload});
    }
    EXPECT_EQ(session_pool.posted() - posted, c.peer_command ? 1u : 0u);
    session_pool.discard_all();
  }
}

TEST_F(channel_events, a_text_for_the_peer_commands_arrives_there_whole) {
  const vexa::object<recording_session> s = running_session();
  s->received_channel(-1, netbuf::from_string("test req_control "));
  session_pool.run_all();
  EXPECT_EQ(hooks->count("cb_test test req_control "), 1u);
}

TEST_F(channel_events, a_ping_is_answered_with_its_own_bytes_only_while_ping_times_are_on) {
  struct Case {
    bool flag;
    bool answered;
  };
  const Case cases[] = {{true, true}, {false, false}};
  const std::string tail("\x01\x00\x02\x03\x04\x05\x06\x07", 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    vexa_testing::flag_switch ping_times(k_ping_flag, c.flag);
    peer_link::linked_peer peer(false);
    const vexa::object<recording_session> s = initialised_session(false);
    {
      vexa::rec_lock lock(s->m_lock);
      s->m_safe_channel = peer.channel();
    }
    s->received_channel(-1, netbuf::from_string(std::string("ping\0", 5) + tail));
    const std::vector<std::string> expected =
        c.answered ? std::vector<std::string>{std::string("pong\0", 5) + tail} : std::vector<std::string>{};
    EXPECT_EQ(peer.control_texts_so_far(), expected);
    EXPECT_EQ(s->m_peer_pings, c.answered);
    EXPECT_EQ(plugins_of(*s).calls(), std::vector<std::string>{"init desk"});
    EXPECT_EQ(session_pool.posted(), 0u);
    drop_channel_and_rpc(*s);
  }
}

TEST_F(channel_events, a_pong_adds_a_round_trip_only_for_a_time_of_ours_in_the_past_and_always_flushes) {
  struct Case {
    const char* name;
    int64_t sent_before_now;  // ignored when no time is sent
    bool with_time;
    int samples;
    int64_t sum;
  };
  const Case cases[] = {
      {"40 ms ago", 40, true, 1, 40},
      {"just now", 0, true, 1, 0},
      {"in the future", -1, true, 0, 0},
      {"before the clock began", 0, true, 0, 0},
      {"without a time", 0, false, 0, 0},
  };
  // The test clock starts where the process's clock stood, which may be
  // less than the oldest time sent here.
  clock.advance(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::object<recording_session> s = initialised_session(false);
    const bool before_start = std::string(c.name) == "before the clock began";
    const long long sent = before_start ? -5 : vexa::relative_time() - c.sent_before_now;
    s->received_channel(-1, c.with_time ? pong_with(sent) : netbuf::from_string(std::string("pong\0", 5)));
    vexa::rec_lock lock(s->m_lock);
    EXPECT_EQ(s->m_peer_rtt_count, c.samples);
    EXPECT_EQ(s->m_peer_rtt_sum, c.sum);
    EXPECT_EQ(s->m_tele_pending.load(), 1);
  }
}

TEST_F(channel_events, a_pong_while_ping_times_are_off_is_dropped) {
  vexa_testing::flag_switch ping_times(k_ping_flag, false);
  const vexa::object<recording_session> s = initialised_session(false);
  s->received_channel(-1, pong_with(vexa::relative_time()));
  EXPECT_EQ(s->m_peer_rtt_count, 0);
  EXPECT_EQ(s->m_tele_pending.load(), 0);
  EXPECT_EQ(session_pool.posted(), 0u);
}

TEST_F(channel_events, raw_data_is_refused_and_a_reinit_becomes_the_internal_reconnect_command) {
  const vexa::object<recording_session> s = initialised_session(false);
  vexa_testing::log_catcher lines({s->m_log_name});
  EXPECT_EQ(thrown_text([&] { s->received(netbuf::from_string("RFB 003.008\n")); }), ":Error in 'received'");
  s->channel_reinit();
  EXPECT_EQ(lines.lines, (std::vector<std::string>{s->m_log_name + "quorlumvar: not supported",
                                                   s->m_log_name + "quorlumvar: channel_reinit"}));
  EXPECT_EQ(session_pool.posted(), 1u);
}

// --- channel statuses

TEST_F(channel_events, each_status_is_recorded_and_handled_by_the_restart_table) {
  struct Case {
    const char* status;
    bool keep_running;
    bool recheck_flag;
    bool to_emptied;
    const char* hook;  // "" none
    bool restart;
    std::vector<std::string> channel_stops;  // clean flags
    int attempts_after;
    bool plugin_query;
  };
  const Case cases[] = {
      {"connected", true, true, false, "", false, {}, 0, true},
      {"connected", false, true, false, "", false, {"0"}, 0, true},
      {"connected", false, false, false, "", false, {}, 0, true},
      {"broken", true, true, true, "cb_reconnecting", true, {}, 5, false},
      {"broken", false, true, true, "", false, {"1"}, 5, false},
      {"check_connect", true, true, false, "cb_reconnecting", true, {}, 5, false},
      {"check_connect", false, true, false, "", false, {"1"}, 5, false},
      {"connect_failed", false, true, false, "", false, {"1"}, 5, false},
      {"session_connect", true, true, false, "cb_session_connect", false, {}, 5, false},
      {"session_connect", false, true, false, "cb_session_connect", false, {}, 5, false},
      {"closed", true, true, false, "", false, {}, 5, false},
      {"invalid_reconnect", false, true, false, "", false, {}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.keep_running ? " running" : " stopping") +
                 (c.recheck_flag ? "" : " flag off"));
    vexa_testing::flag_switch recheck(k_recheck_flag, c.recheck_flag);
    const vexa::object<recording_session> s = running_session();
    give_channel(*s);
    config->set("connection.to", "relay.example:443");
    {
      vexa::rec_lock lock(s->m_lock);
      s->m_keep_running = c.keep_running;
      s->m_restart_attempts = 5;
    }
    hooks->clear();
    plugins_of(*s).clear();
    const int64_t now = clock.now();

    vexa_testing::log_catcher lines;
    status(*s, c.status);
    EXPECT_EQ(config->get("connection.channel_status"), c.status);
    EXPECT_EQ(config->get("connection.to").empty(), c.to_emptied);
    const std::vector<std::string> expected_hooks =
        *c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{};
    EXPECT_EQ(hooks->entries(), expected_hooks);
    EXPECT_EQ(connect_running(*s), c.restart);
    EXPECT_EQ(channel_stops(lines), c.channel_stops);
    EXPECT_EQ(attempts(*s), c.attempts_after);
    EXPECT_EQ(plugins_of(*s).count("query_server_plugins"), c.plugin_query ? 1u : 0u);
    // A restart is the delayed start: the driver comes 200 ms later.
    settle(clock, now + 200);
    EXPECT_EQ(connect_pool.size(), c.restart ? 1u : 0u);
    connect_pool.discard_all();
    drop_channel_and_rpc(*s);
  }
}

TEST_F(channel_events, a_failing_plugin_list_query_does_not_keep_connected_from_its_handling) {
  host.answer().fail("query_server_plugins");
  const vexa::object<recording_session> s = running_session();
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_restart_attempts = 5;
  }
  status(*s, "connected");
  EXPECT_EQ(plugins_of(*s).count("query_server_plugins"), 1u);
  EXPECT_EQ(config->get("connection.channel_status"), "connected");
  EXPECT_EQ(attempts(*s), 0);
}

TEST_F(channel_events, failed_connects_restart_after_2_s_per_failure_in_a_row_at_most_30_s_until_connected) {
  const vexa::object<recording_session> s = running_session();
  // One failed connect and the restart it leads to; the delay it found.
  const auto fail_once = [&]() -> int64_t {
    const int64_t failed_at = clock.now();
    const size_t reconnects = hooks->count("cb_reconnecting");
    status(*s, "connect_failed");
    const int64_t delay = attempts(*s) * 2000;
    settle(clock, failed_at + delay - 1);
    session_pool.run_all();
    if (hooks->count("cb_reconnecting") != reconnects) return -1;
    settle(clock, failed_at + delay);
    session_pool.run_all();
    if (hooks->count("cb_reconnecting") != reconnects + 1) return -2;
    EXPECT_EQ(config->get("connection.channel_status"), "check_connect");
    EXPECT_TRUE(connect_running(*s));
    // The restarted driver run begins.
    vexa::rec_lock lock(s->m_lock);
    s->m_connect_running = false;
    return delay;
  };
  std::vector<int64_t> delays;
  for (int failure = 0; failure < 20; ++failure) delays.push_back(fail_once());
  const std::vector<int64_t> expected = {2000,  4000,  6000,  8000,  10000, 12000, 14000, 16000, 18000, 20000,
                                         22000, 24000, 26000, 28000, 30000, 30000, 30000, 30000, 30000, 30000};
  EXPECT_EQ(delays, expected);

  status(*s, "connected");
  EXPECT_EQ(fail_once(), 2000);
  connect_pool.discard_all();
}

TEST_F(channel_events, a_cancelled_restart_timer_never_leads_to_its_restart) {
  const vexa::object<recording_session> s = running_session();
  const int64_t failed_at = clock.now();
  status(*s, "connect_failed");
  s->brake_sink(true);
  settle(clock, failed_at + 2000);
  session_pool.run_all();
  EXPECT_EQ(hooks->count("cb_reconnecting"), 0u);
  EXPECT_EQ(config->get("connection.channel_status"), "connect_failed");
  EXPECT_FALSE(connect_running(*s));
}

TEST_F(channel_events, a_second_failure_before_the_restart_replaces_the_pending_timer) {
  const vexa::object<recording_session> s = running_session();
  const int64_t failed_at = clock.now();
  status(*s, "connect_failed");
  status(*s, "connect_failed");
  settle(clock, failed_at + 2000);
  session_pool.run_all();
  EXPECT_EQ(hooks->count("cb_reconnecting"), 0u);
  settle(clock, failed_at + 4000);
  session_pool.run_all();
  EXPECT_EQ(hooks->count("cb_reconnecting"), 1u);
  connect_pool.discard_all();
}

// Records what the session tells the GUI's notification writer.
class recording_notification : public quor_lumvar::notification_i {
public:
  recording_notification(std::shared_ptr<call_log> calls, bool open) : calls_(std::move(calls)), open_(open) {}
  void progress(uint64_t done, uint64_t total) override {
    calls_->add("progress " + std::to_string(done) + " " + std::to_string(total));
  }
  bool is_open() override { return open_; }
  void end() override {}
  void write(const std::map<std::string, std::string>& fields) override {
    std::string text = "write";
    for (const auto& [key, value] : fields) text += " " + key + "=" + value;
    calls_->add(text);
  }

private:
  std::shared_ptr<call_log> calls_;
  bool open_;
};

TEST_F(channel_events, stopped_cleans_up_once_the_gui_is_attached_and_only_disconnects_without_it) {
  struct Case {
    const char* name;
    bool attached;
    bool slot_open;
    std::vector<std::string> notified;
  };
  const Case cases[] = {
      {"attached, slot open", true, true, {"progress 0 0", "write status=stop"}},
      {"attached, slot closed", true, false, {"progress 0 0"}},
      {"no GUI", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notified = std::make_shared<call_log>();
    const vexa::refc_obj<quor_lumvar::notification_i> notification(
        new recording_notification(notified, c.slot_open));
    const vexa::object<recording_session> s =
        c.attached ? running_session(notification) : initialised_session(false, notification);
    give_channel(*s);
    {
      vexa::rec_lock lock(s->m_lock);
      s->m_link_up = true;
      s->m_connected_since = 77;
      s->m_connection_time = 12;
    }
    hooks->clear();
    plugins_of(*s).clear();

    s->channel_status("stopped");
    session_pool.run_all();
    EXPECT_EQ(connect_pool.size(), 1u);
    EXPECT_EQ(config->get("connection.channel_status"), "stopped");
    EXPECT_EQ(notified->entries(), c.notified);
    vexa::rec_lock lock(s->m_lock);
    EXPECT_EQ(s->m_keep_running, !c.attached);
    EXPECT_EQ(s->m_link_up, !c.attached);
    EXPECT_EQ(static_cast<bool>(s->m_safe_channel), !c.attached);
    EXPECT_EQ(s->m_connected_since, c.attached ? 0 : 77);
    EXPECT_EQ(s->m_connection_time, c.attached ? 0 : 12);
    EXPECT_EQ(static_cast<bool>(s->m_notification), !c.attached);
    const std::vector<std::string> expected_hooks =
        c.attached ? std::vector<std::string>{"cb_stopped"} : std::vector<std::string>{};
    EXPECT_EQ(hooks->entries(), expected_hooks);
    EXPECT_EQ(plugins_of(*s).count("clear"), c.attached ? 1u : 0u);
    if (c.attached) {
      EXPECT_EQ(thrown_text([&] { s->callback(); }), ":Error in 'callback'");
    }
    connect_pool.discard_all();
    drop_channel_and_rpc(*s);
  }
}

TEST_F(channel_events, the_posted_disconnect_takes_the_channels_down_and_tolerates_no_multiplexer) {
  struct Case {
    bool with_mux;
  };
  const Case cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_mux);
    const vexa::object<recording_session> s = initialised_session(false);
    rpc_calls->clear();
    {
      vexa::rec_lock lock(s->m_lock);
      if (c.with_mux) s->m_mux = vexa::object<vexa::rptSRMux>(new vexa::rptSRMux("QUOR.MUXDOWN "));
      s->m_control_rpc = core_session::control_rpc_on(new core_session::rpc_server(rpc_calls));
      s->m_rpc_ping_sent = 99;
    }
    s->channel_status("stopped");
    session_pool.run_all();
    ASSERT_EQ(connect_pool.size(), 1u);
    connect_pool.run_all();
    EXPECT_FALSE(s->m_mux);
    EXPECT_FALSE(s->m_control_rpc);
    EXPECT_EQ(s->m_rpc_ping_sent, -1);
    EXPECT_EQ(rpc_calls->count("gone"), 1u);
  }
}

// --- the driver's helpers

TEST_F(channel_events, the_plugin_query_replaces_the_list_with_the_maps_in_the_order_read) {
  const vexa::object<recording_session> s = initialised_session(false);
  auto* server = new core_session::rpc_server(rpc_calls);
  s->m_control_rpc = core_session::control_rpc_on(server);
  netbuf reply;
  vexa::push_string_map(reply, {{"name", "desktop"}, {"version", "3"}});
  vexa::push_string_map(reply, {{"name", "chat"}});
  vexa_packet<unsigned long long>::push(reply, 2);
  vexa_packet<long long>::push(reply, 3);
  server->reply_for(29, reply);

  std::vector<quor_lumvar::plugin_description> list = {{{"name", "stale"}}};
  s->cb_query_plugins(list);
  const std::vector<quor_lumvar::plugin_description> expected = {{{"name", "chat"}},
                                                                  {{"name", "desktop"}, {"version", "3"}}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(rpc_calls->entries(), std::vector<std::string>{"function 29"});
  drop_channel_and_rpc(*s);
}

TEST_F(channel_events, a_refused_plugin_query_reaches_the_caller_and_leaves_the_list) {
  const vexa::object<recording_session> s = initialised_session(false);
  auto* server = new core_session::rpc_server(rpc_calls);
  s->m_control_rpc = core_session::control_rpc_on(server);
  netbuf reply;
  vexa_packet<std::string>::push(reply, "not for you");
  vexa_packet<long long>::push(reply, quor::control_rpc::E_NOT_ALLOWED);
  vexa_packet<long long>::push(reply, 1);
  server->reply_for(29, reply);

  std::vector<quor_lumvar::plugin_description> list = {{{"name", "kept"}}};
  try {
    s->cb_query_plugins(list);
    ADD_FAILURE() << "no exception";
  } catch (const quor::control_rpc::exception& e) {
    EXPECT_EQ(e.code, quor::control_rpc::E_NOT_ALLOWED);
    EXPECT_EQ(e.text, "not for you");
  }
  EXPECT_EQ(list, (std::vector<quor_lumvar::plugin_description>{{{"name", "kept"}}}));
  drop_channel_and_rpc(*s);

  EXPECT_EQ(thrown_text([&] { s->cb_query_plugins(list); }), ":Error in 'get'");
}

TEST_F(channel_events, running_is_told_to_an_attached_gui_only) {
  struct Case {
    bool attached;
    size_t told;
  };
  const Case cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attached);
    hooks->clear();
    const vexa::object<recording_session> s = c.attached ? running_session() : initialised_session(false);
    s->post_running();
    EXPECT_EQ(hooks->count("cb_running"), c.told);
  }
}

}  // namespace
