#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "common/session/session.h"
#include "common/session/session_executors.h"
#include "core_session.h"
#include "peer_link.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/test_executors.h"

namespace {

using peer_link::linked_peer;
using peer_link::test_session;
using quor_lumvar::session;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

std::string map_text(const std::map<std::string, std::string>& map) {
  netbuf packet;
  vexa::push_string_map(packet, map);
  return packet.to_string();
}

std::map<std::string, std::string> map_of(const std::string& text) {
  netbuf packet = netbuf::from_string(text);
  std::map<std::string, std::string> map;
  vexa::pop_string_map(packet, map);
  return map;
}

bool is_ping_frame(const std::string& text) {
  return text.size() > 5 && text.compare(0, 5, std::string("ping\0", 5)) == 0;
}

// The names and the record kind of a remote-call announcement.
std::vector<std::string> announced_calls(const std::string& text) {
  const std::string prefix = "remote_call";
  EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  netbuf packet = netbuf::from_string(text.substr(prefix.size()));
  std::string kind;
  vexa_packet<std::string>::pop(packet, kind);
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(packet, count);
  std::vector<std::string> names = {kind};
  for (unsigned int i = 0; i < count; ++i) {
    std::string name;
    vexa_packet<std::string>::pop(packet, name);
    names.push_back(name);
  }
  EXPECT_EQ(packet.size(), 0);
  return names;
}

int64_t duration_of(quor_lumvar::configuration_i& config) {
  quorjson::element value;
  if (!config.get_value("connection.session_duration", value) || !value.c_number()) return -1;
  return *value.c_number();
}

std::vector<std::string> request_lines(const vexa_testing::log_catcher& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.snapshot()) {
    const size_t at = line.find("handle_command: ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 16));
  }
  return lines;
}

TEST(peer_version, first_connect_writes_the_state_and_sends_what_the_side_and_protocol_ask_for) {
  struct Case {
    const char* what;
    session::session_type side;
    bool old_protocol;
    bool sends_credentials;
    std::vector<std::string> server_calls;
  };
  const Case cases[] = {
      {"client, older channel protocol", session::SESSION_CLIENT, true, false, {}},
      {"desk, older channel protocol", session::SESSION_DESK, true, true, {"function 16"}},
      {"desk, current channel protocol", session::SESSION_DESK, false, false, {"function 16"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    linked_peer peer(c.old_protocol);
    test_session t(c.side, "peer_version_" + std::to_string(n++));
    t.session->m_safe_channel = peer.channel();
    t.config->set("session_params.sid_string", "SID-1");
    t.config->set("session_params.key_string", "KEY-1");
    t.session->remote_calls = {{"message.remote", "message.async"}, {"b.call", "local"}};
    const auto server_calls = std::make_shared<core_session::call_log>();
    t.session->m_control_rpc = core_session::control_rpc_on(new core_session::rpc_server(server_calls));

    t.session->handle_command("version 4.4.2116 desk");

    EXPECT_EQ(t.config->get("connection.remote_version"), "4.4.2116 desk");
    EXPECT_EQ(t.config->get("connection.status"), "up");
    const int64_t duration = duration_of(*t.config);
    EXPECT_GE(duration, 0);
    EXPECT_LE(duration, 1);
    EXPECT_TRUE(t.session->m_link_up);
    EXPECT_NE(t.session->m_connected_since, 0);
    EXPECT_EQ(t.session->m_remote_version, "4.4.2116 desk");
    EXPECT_THAT(t.session->hooks, ElementsAre("cb_session_continue"));
    EXPECT_THAT(t.plugins->calls(), Contains("connected"));
    EXPECT_THAT(t.chat_lines(), IsEmpty());
    EXPECT_EQ(server_calls->entries(), c.server_calls);

    const std::vector<std::string> sent = peer.control_texts_so_far();
    ASSERT_EQ(sent.size(), c.sends_credentials ? 3u : 2u);
    EXPECT_TRUE(is_ping_frame(sent[0])) << "the first peer ping is a frame";
    if (c.sends_credentials) {
      std::map<std::string, std::string> secrets;
      peer.channel()->secret_get(secrets);
      EXPECT_EQ(map_of(sent[1]), (std::map<std::string, std::string>{{"m_key_string", "KEY-1"},
                                                                     {"m_sec_1", secrets["secret_remote"]},
                                                                     {"m_sec_2", secrets["secret_local"]},
                                                                     {"m_sid_string", "SID-1"}}));
    }
    EXPECT_THAT(announced_calls(sent.back()), ElementsAre("c", "b.call", "message.remote"));
  }
}

// The peer's ping comes in on the channel's thread while the session pool
// handles the peer's version, and plug-ins read the link state under the
// session lock on threads of their own. A few rounds, since each meets the
// two threads at another point.
TEST(peer_version, a_ping_while_the_version_is_handled_shares_the_link_state_under_the_session_lock) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    linked_peer peer(false);
    test_session t(session::SESSION_CLIENT, "peer_version_ping_" + std::to_string(round));
    t.session->m_safe_channel = peer.channel();
    const std::string ping = std::string("ping\0", 5) + "stamp";
    std::thread pool_thread([&] { t.session->handle_command("version 4.4.2116 desk"); });
    t.session->received_channel(peer_link::k_control_code, netbuf::from_string(ping));
    bool up = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!up && std::chrono::steady_clock::now() < until) {
      {
        vexa::rec_lock lock(t.session->m_lock);
        up = t.session->m_link_up;
      }
      std::this_thread::yield();
    }
    pool_thread.join();
    EXPECT_TRUE(up);
    EXPECT_EQ(t.config->get("connection.remote_version"), "4.4.2116 desk");
    EXPECT_THAT(peer.control_texts_so_far(), Contains(std::string("pong\0", 5) + "stamp"));
  }
}

TEST(peer_version, a_reconnect_reports_the_total_time_and_keeps_counting_from_the_first_connect) {
  linked_peer peer(true);
  test_session t(session::SESSION_CLIENT, "peer_reconnect");
  t.session->m_safe_channel = peer.channel();
  vexa_testing::manual_clock clock;

  t.session->handle_command("version 1");
  clock.advance(5000);
  t.session->handle_command("version 2");

  EXPECT_EQ(t.config->get("connection.remote_version"), "2");
  EXPECT_EQ(duration_of(*t.config), 5);
  EXPECT_THAT(t.session->hooks, ElementsAre("cb_session_continue", "cb_session_continue"));
  const auto chat = t.chat_lines();
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0], (std::map<std::string, std::string>{{"header", "simple"},
                                                         {"send", "false"},
                                                         {"tag", "client"},
                                                         {"text", "session|[output=gui]has restarted the connection."},
                                                         {"translate", "false"}}));
  const std::vector<std::string> sent = peer.control_texts_so_far();
  EXPECT_THAT(sent, Contains("connection_time 5"));

  clock.advance(3000);
  t.session->handle_command("version 3");
  EXPECT_EQ(duration_of(*t.config), 8);
  EXPECT_THAT(peer.control_texts_so_far(), Contains("connection_time 8"));
}

TEST(peer_version, without_a_reliable_channel_the_state_is_still_written) {
  test_session t(session::SESSION_DESK, "peer_no_channel");
  t.session->handle_command("version 7");
  EXPECT_EQ(t.config->get("connection.status"), "up");
  EXPECT_EQ(t.config->get("connection.remote_version"), "7");
  EXPECT_EQ(duration_of(*t.config), 0);
  EXPECT_THAT(t.plugins->calls(), Contains("connected"));
}

TEST(peer_connection_time, only_a_positive_number_restarts_the_clock_and_the_duration_is_always_written) {
  struct Case {
    const char* command;
    int64_t duration;
  };
  const Case cases[] = {
      {"connection_time 0", 3}, {"connection_time abc", 3}, {"connection_time -4", 3},
      {"connection_time ", 3},  {"connection_time 7", 7},   {"connection_time 12 and more", 12},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test_session t(session::SESSION_CLIENT, "peer_time_" + std::to_string(n++));
    vexa_testing::manual_clock clock;
    t.session->handle_command("version 1");
    clock.advance(3000);
    t.config->erase_value("connection.session_duration");

    t.session->handle_command(c.command);
    EXPECT_EQ(duration_of(*t.config), c.duration);
    clock.advance(2000);
    t.session->write_session_duration();
    EXPECT_EQ(duration_of(*t.config), c.duration + 2) << "the clock runs on from the command";
  }
}

TEST(peer_remote_state, keys_stay_plain_members_of_their_node) {
  test_session t(session::SESSION_CLIENT, "peer_remote_state");
  t.config->set("remote_state.kept", "before");
  quorjson::element list;
  list.make_array().resize(2);
  list.make_array()[0].make_string() = "first";
  list.make_array()[1].make_string() = "second";
  t.config->set_value("remote_state.list", list);
  quorjson::element before;
  ASSERT_TRUE(t.config->get_value("", before));

  const std::map<std::string, std::string> state = {
      {"plain", "1"}, {"a.b", "dotted"},    {"list[5]", "grown"}, {"[0]", "index"},  {"..", "dots"},
      {"", "empty"},  {"list[]", "append"}, {"x]", "bracket"},    {"kept", "after"},
  };
  t.session->handle_command("remote_state" + map_text(state));

  quorjson::element node;
  ASSERT_TRUE(t.config->get_value("remote_state", node));
  ASSERT_NE(node.c_object(), nullptr);
  std::vector<std::string> members;
  for (const auto& [key, value] : *node.c_object()) members.push_back(key);
  EXPECT_THAT(members, ElementsAre("kept", "list", "plain"));
  EXPECT_EQ(t.config->get("remote_state.plain"), "1");
  EXPECT_EQ(t.config->get("remote_state.kept"), "after");
  EXPECT_EQ(t.config->get_size("remote_state.list"), 2u);

  quorjson::element after;
  ASSERT_TRUE(t.config->get_value("", after));
  after.make_object().erase("remote_state");
  before.make_object().erase("remote_state");
  EXPECT_TRUE(after.equal(before)) << "nothing outside the node changed";
}

TEST(peer_remote_state, a_state_that_does_not_decode_writes_nothing) {
  test_session t(session::SESSION_CLIENT, "peer_remote_garbage");
  const std::string truncated = map_text({{"k", "v"}});
  // The second one would decode if the command word lent it a byte.
  for (const std::string& tail : {std::string("\xff\xff\x02", 3), truncated.substr(1), std::string()}) {
    t.session->handle_command("remote_state" + tail);
  }
  quorjson::element node;
  EXPECT_FALSE(t.config->get_value("remote_state", node));
}

TEST(peer_commands, each_control_text_reaches_only_its_own_handling) {
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> hooks;
    std::vector<std::string> plugin_calls;
    bool stops;
  };
  const std::string call_packet = "remote_call" + std::string("\x01\x63\x01\x01", 4);
  const Case cases[] = {
      {"test reaches cb_test", "test hello", {"cb_test test hello"}, {}, false},
      {"a bare test", "test", {"cb_test test"}, {}, false},
      {"internal restart", "my_intern_reconnect", {"cb_restarting"}, {"reconnecting_session"}, false},
      {"idle ping", "ping_call", {}, {}, false},
      {"system information", "remote_info 1", {}, {"forward_to_sysinfo_init remote_info 1"}, false},
      {"system information, short form", "remote_inf_x", {}, {"forward_to_sysinfo_init remote_inf_x"}, false},
      {"remote call", call_packet, {}, {"remote_call"}, false},
      {"stop", "close_connection", {}, {}, true},
      {"stop, other form", "close_connection_cc", {}, {}, true},
      {"stop with a blank after it", "close_connection ", {}, {}, false},
      {"stop with a byte after it", std::string("close_connection\0", 17), {}, {}, false},
      {"internal restart with more", "my_intern_reconnect!", {}, {}, false},
      {"garbage", std::string("\x01\x02\xfe garbage", 11), {}, {}, false},
      {"empty", "", {}, {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_session t(session::SESSION_CLIENT, "peer_commands_" + std::to_string(n++));
    const size_t calls_before = t.plugins->calls().size();
    vexa_testing::log_catcher log;

    t.session->handle_command(c.command);

    EXPECT_EQ(t.session->hooks, c.hooks);
    const std::vector<std::string> calls = t.plugins->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()), c.plugin_calls);
    if (c.command == call_packet) {
      EXPECT_THAT(t.plugins->payloads("remote_call"), ElementsAre(call_packet));
    }
    EXPECT_EQ(!t.session->m_keep_running, c.stops);
    const std::vector<std::string> lines = request_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "new request :" + std::string(c.command.c_str()));
  }
}

TEST(peer_commands, a_stop_command_also_stops_the_reliable_channel) {
  linked_peer peer(true);
  test_session t(session::SESSION_CLIENT, "peer_stop");
  t.session->m_safe_channel = peer.channel();
  t.session->handle_command("close_connection");
  EXPECT_FALSE(t.session->m_keep_running);
  EXPECT_TRUE(peer.own_stub().wait_for_status("stopped"));
}

TEST(peer_credentials, the_peer_secrets_are_taken_crosswise_and_never_logged) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> credentials;
    bool got_sid;
    bool takes_secrets;
  };
  const Case cases[] = {
      {"all four",
       {{"m_sid_string", "SID-9"}, {"m_key_string", "KEY-9"}, {"m_sec_1", "SECRET-ONE"}, {"m_sec_2", "SECRET-TWO"}},
       true,
       true},
      {"no m_sec_2", {{"m_sid_string", "SID-9"}, {"m_key_string", "KEY-9"}, {"m_sec_1", "SECRET-ONE"}}, true, false},
      {"no m_sec_1", {{"m_sid_string", "SID-9"}, {"m_key_string", "KEY-9"}, {"m_sec_2", "SECRET-TWO"}}, true, false},
      {"no key", {{"m_sid_string", "SID-9"}, {"m_sec_1", "SECRET-ONE"}, {"m_sec_2", "SECRET-TWO"}}, false, false},
      {"no map at all", {}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    linked_peer peer(true);
    test_session t(session::SESSION_CLIENT, "peer_credentials_" + std::to_string(n++));
    t.session->m_safe_channel = peer.channel();
    std::map<std::string, std::string> secrets_before;
    peer.channel()->secret_get(secrets_before);
    vexa_testing::log_catcher log;

    t.session->handle_command(c.credentials.empty() ? std::string("\x07", 1) : map_text(c.credentials));

    const std::vector<std::string> lines = request_lines(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "got sid string"), c.got_sid ? 1 : 0);
    for (const std::string& line : log.snapshot()) {
      for (const char* secret : {"KEY-9", "SECRET-ONE", "SECRET-TWO"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
    std::map<std::string, std::string> secrets;
    peer.channel()->secret_get(secrets);
    if (c.takes_secrets) {
      EXPECT_EQ(secrets["secret_local"], "SECRET-ONE");
      EXPECT_EQ(secrets["secret_remote"], "SECRET-TWO");
    } else {
      EXPECT_EQ(secrets, secrets_before);
    }
  }
}

TEST(peer_commands, scheduled_commands_run_on_the_session_pool_in_order) {
  test_session t(session::SESSION_CLIENT, "peer_schedule");
  vexa_testing::manual_executor pool;
  const vexa::executor previous = quor_lumvar::exchange_executor(quor_lumvar::POOL_SESSION, pool.as_executor());

  t.session->schedule_handle_command("test one");
  t.session->schedule_handle_command("test two");
  EXPECT_THAT(t.session->hooks, IsEmpty()) << "nothing runs on the caller's thread";
  pool.execute_tasks();
  EXPECT_THAT(t.session->hooks, ElementsAre("cb_test test one", "cb_test test two"));

  quor_lumvar::exchange_executor(quor_lumvar::POOL_SESSION, previous);
}

}  // namespace
