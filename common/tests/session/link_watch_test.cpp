/*
 * Puts a session's private state into a chosen condition, moves time by hand and checks what the
 * session then writes to its config, chat and log or sends over recording transports. The link
 * tests run check_connection() against a linked_peer whose last packet has a known age, so each
 * result depends on the milliseconds added since then. The telemetry tests fill the sums and
 * counts, call flush_tele() and let time settle before reading the report from both the log and
 * the message channel. Where time matters, a manual clock has to exist before the first step that
 * is measured against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../vexa-rpt/vexa-conn-quorlumvar/tests/support/recording_transport.h"
#include "base/json/json.h"
#include "base/log/metric.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "grid_process.h"
#include "peer_link.h"
#include "session_pools.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/message_channel.h"

namespace {

using peer_link::linked_peer;
using peer_link::test_session;
using quor_lumvar::session;
using testing::ElementsAre;
using testing::IsEmpty;

// Compared as whole chat texts, so the prefix before the sentence counts as much as the sentence
// itself. k_idle_line is different: it is looked for as a part of a log line.
const char k_inactive[] = "session|[output=gui]Connection inactive.";
const char k_reestablished[] = "session|[output=gui]Connection reestablished.";
const char k_idle_line[] = "session idle - issuing mux disconnected";

std::vector<std::string> chat_texts(test_session& t) {
  std::vector<std::string> texts;
  for (auto& line : t.chat_lines()) texts.push_back(line["text"]);
  return texts;
}

// Counts log lines that contain the text anywhere. A line holding the text twice still counts
// once, and lines logged before the catcher was made are not what the callers mean to count, so
// they make one per case.
size_t lines_with(const vexa_testing::log_catcher& log, const std::string& text) {
  const std::vector<std::string> lines = log.snapshot();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// A session whose peer link came up (as after the peer's "version "), on
// the test clock, with its reliable channel to a peer. The peer's last
// packet arrived when the clock was created.
class linked_session : public testing::Test {
protected:
  // Runs after all members are built, so the manual clock is already in place when the peer's
  // packet arrives and the age of that packet starts at 0.
  void SetUp() override {
    t.session->m_safe_channel = peer.channel();
    // A zero here means no peer link to check_connection(), so the added 1 keeps the value from
    // being zero at the very start of a clock.
    t.session->m_connected_since = vexa::relative_time_t() + 1;
    t.session->m_link_up = true;
    t.config->set("connection.status", "up");
    peer.send_to_session("from the peer");
  }
  // Moves the clock by ms and runs one link check.
  void check_after(int64_t ms) {
    // Advances are relative and add up: check_after(40000) followed by check_after(1) makes the
    // second check see 40001 ms of quiet.
    clock.advance(ms);
    t.session->check_connection();
  }

  linked_peer peer{true};
  test_session t{session::SESSION_DESK,
                 "link_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name())};
  // Declared last, so it is created after the peer and the session and is destroyed before them.
  vexa_testing::manual_clock clock;
};

TEST_F(linked_session, forty_seconds_of_quiet_still_count_as_active_and_one_more_millisecond_does_not) {
  check_after(40000);
  EXPECT_EQ(t.config->get("connection.status"), "up");
  EXPECT_THAT(chat_texts(t), IsEmpty());
  EXPECT_TRUE(t.session->m_link_up);

  // The quiet time is now 40001 ms, the first value beyond the limit. The config status, the chat
  // line and m_link_up have to change together in this one check.
  check_after(1);
  EXPECT_EQ(t.config->get("connection.status"), "down");
  EXPECT_THAT(chat_texts(t), ElementsAre(k_inactive));
  EXPECT_FALSE(t.session->m_link_up);
  // The whole map is compared, so an extra field in the chat line fails the test just as a missing
  // one does. The send field is "false" for this report.
  const auto line = t.chat_lines().at(0);
  EXPECT_EQ(
      line,
      (std::map<std::string, std::string>{
          {"header", "simple"}, {"send", "false"}, {"tag", "desk"}, {"text", k_inactive}, {"translate", "false"}}));
}

TEST_F(linked_session, a_quiet_link_is_reported_again_with_every_second_check_and_up_once_the_peer_is_heard) {
  struct Step {
    int64_t at;  // ms after the peer's last packet
    const char* status;
    size_t reports;
  };
  // The expected count is the running total of chat lines. Quiet is first reported at 60000
  // because 40000 is still within the limit. The check at 80000 comes 20 s after that report and
  // adds nothing, while the one at 100000 comes 40 s after it and reports again; 120000 and 140000
  // repeat the pattern.
  const Step steps[] = {
      {20000, "up", 0},    {40000, "up", 0},    {60000, "down", 1},  {80000, "down", 1},
      {100000, "down", 2}, {120000, "down", 2}, {140000, "down", 3},
  };
  int64_t now = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    check_after(s.at - now);
    now = s.at;
    EXPECT_EQ(t.config->get("connection.status"), s.status);
    const std::vector<std::string> chat = chat_texts(t);
    EXPECT_EQ(chat.size(), s.reports);
    EXPECT_EQ(static_cast<size_t>(std::count(chat.begin(), chat.end(), k_inactive)), s.reports);
  }

  // This packet arrives at 140000, so the next check sees it 20000 ms old and reports the link up.
  // The check after that sees it 40000 ms old, which is still active, and must stay silent: three
  // inactive lines and one reestablished line make the 4.
  peer.send_to_session("back again");
  check_after(20000);
  EXPECT_EQ(t.config->get("connection.status"), "up");
  EXPECT_EQ(chat_texts(t).back(), k_reestablished);
  EXPECT_TRUE(t.session->m_link_up);
  check_after(20000);
  EXPECT_EQ(chat_texts(t).size(), 4u) << "an active link is reported up once";
}

TEST_F(linked_session, without_a_peer_link_nothing_is_reported) {
  // Zero marks the peer link as never up. Six checks of 20000 ms reach 120000 ms of quiet, three
  // times the limit, so a check that ignored the zero would report here.
  t.session->m_connected_since = 0;
  for (int i = 0; i < 6; ++i) check_after(20000);
  EXPECT_EQ(t.config->get("connection.status"), "up");
  EXPECT_THAT(chat_texts(t), IsEmpty());

  // The other half of the condition: the time is set again but the channel is null. Both are
  // needed before a quiet link is reported.
  t.session->m_connected_since = 1;
  t.session->m_safe_channel = vexa::object<vexa::rptSafeChannel>();
  check_after(20000);
  EXPECT_EQ(t.config->get("connection.status"), "up");
  EXPECT_THAT(chat_texts(t), IsEmpty());
}

TEST_F(linked_session, the_link_ping_is_a_frame_when_forced_or_the_peer_sends_frames_and_a_text_otherwise) {
  struct Case {
    bool force;
    bool peer_pings;
    bool frame;
  };
  // The full truth table: a frame is expected when either flag is set, and the plain text only
  // when both are false.
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "force " << c.force << ", peer pings " << c.peer_pings);
    t.session->m_peer_pings = c.peer_pings;
    t.session->post_rtt(c.force);
    const std::vector<std::string> sent = peer.control_texts_so_far();
    ASSERT_FALSE(sent.empty());
    if (!c.frame) {
      EXPECT_EQ(sent.back(), "ping_call");
      continue;
    }
    // The length 5 is given explicitly because the zero byte belongs to the prefix; building the
    // string from the literal alone would stop after "ping".
    ASSERT_EQ(sent.back().compare(0, 5, std::string("ping\0", 5)), 0);
    // Behind the five prefix bytes comes the sending time as a packed int64. It can be compared
    // for equality because the manual clock stands still between post_rtt() and the check, and the
    // final size of 0 shows that nothing follows the time.
    netbuf time = netbuf::from_string(sent.back().substr(5));
    int64_t sent_at = 0;
    vexa_packet<int64_t>::pop(time, sent_at);
    EXPECT_EQ(sent_at, clock.now());
    EXPECT_EQ(time.size(), 0);
  }
}

TEST(link_ping, the_ping_task_uses_the_peer_link_while_it_is_up_and_the_server_rpc_otherwise) {
  struct Case {
    const char* what;
    bool flag;
    bool channel;
    std::vector<std::string> on_channel;
    std::string on_rpc;
  };
  // The flag adds the rpc to the channel ping and does not replace it: with flag and link both on,
  // both paths send. With no link the rpc is sent whatever the flag says, so the only case with an
  // empty on_rpc is link up and flag off.
  const Case cases[] = {
      {"ping times on, link up", true, true, {"ping_call"}, "result 0\n"},
      {"ping times off, link up", false, true, {"ping_call"}, ""},
      {"ping times off, no link", false, false, {}, "result 0\n"},
      {"ping times on, no link", true, false, {}, "result 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_testing::flag_switch flag("2021-11-16 QUORLUMVAR-5914 print ping times", c.flag);
    linked_peer peer(true);
    test_session t(session::SESSION_CLIENT, "link_ping_task");
    // Only the channel is set, not m_link_up or m_connected_since, so the presence of a connected
    // channel is what makes ping_call() choose the peer link.
    if (c.channel) t.session->m_safe_channel = peer.channel();
    auto* rpc_transport = new transport_double::recording_transport;
    t.session->m_control_rpc = vexa::object<quor::control_rpc>(new quor::control_rpc(vexa::object<vexa::rpcWrapper>(
        new vexa::rpcWrapper(vexa::object<rptTransport>(rpc_transport), vexa::object<vexa::rpcWrapperSink>()))));

    t.session->ping_call();

    EXPECT_EQ(peer.control_texts_so_far(), c.on_channel);
    // Read through the raw pointer while m_control_rpc still holds the rpc built on this
    // transport; the member is cleared only after this check.
    EXPECT_EQ(rpc_transport->all_sent(), c.on_rpc);
    t.session->m_control_rpc = vexa::object<quor::control_rpc>();
  }
}

TEST(link_ping, nothing_is_sent_on_a_channel_that_is_not_connected) {
  test_session t(session::SESSION_CLIENT, "link_ping_unconnected");
  EXPECT_NO_THROW(t.session->post_rtt(true));
  const vexa::object<carrier_harness::session_stub> stub(new carrier_harness::session_stub("U.0 "));
  // Second way of having no link: the channel object exists but was only constructed. Before this
  // the member was empty. Neither state may make a ping throw, whether it is forced or comes from
  // the ping task.
  t.session->m_safe_channel = vexa::object<vexa::rptSafeChannel>(
      new vexa::rptSafeChannel(true, peer_link::k_channel_control, vexa::object<vexa::rptSafeChannelSink>(stub.get())));
  EXPECT_NO_THROW(t.session->post_rtt(true));
  EXPECT_NO_THROW(t.session->ping_call());
}

// A session on the test clock whose message channel records what it sends.
class telemetry : public testing::Test {
protected:
  void SetUp() override {
    const vexa::object<vexa::rptMsg> msg(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(t.session.get())));
    // The channel gets the transport wrapped in a vexa::object, while the fixture keeps the raw
    // pointer to read the recorded sends.
    msg->start(vexa::object<rptTransport>(transport));
    t.session->m_msg = msg;
  }
  // The session holds the channel and the channel was given the session as its sink, so the
  // channel is taken out of the session before the fixture's members are destroyed.
  void TearDown() override { t.session->m_msg = vexa::object<vexa::rptMsg>(); }

  // Each message sent: its name, then its payload as a json text.
  std::vector<std::string> sent() {
    std::vector<std::string> messages;
    for (const std::string& bytes : transport->sends) {
      netbuf message = netbuf::from_string(bytes);
      // The fields must be popped in the order they lie in the message: an int, the name, then the
      // json element. The int is read only to get past it and its value is not checked.
      int reserved = -1;
      std::string name;
      vexa_packet<int>::pop(message, reserved);
      vexa_packet<std::string>::pop(message, name);
      quorjson::element value;
      value.pop(message, false);
      messages.push_back(name + " " + value.to_javascript());
    }
    return messages;
  }
  std::vector<std::string> reports(const vexa_testing::log_catcher& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.snapshot()) {
      // The marker is 18 characters long, so the substring starts right at the report's json and
      // can be compared with the payload that sent() returns.
      const size_t at = line.find("quorlumvar: tele: ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 18));
    }
    return lines;
  }
  // Takes a duration and hands session_pools::settle() the absolute time it leads to, so
  // successive calls add up.
  void settle(int64_t ms) { session_pools::settle(clock, clock.now() + ms); }

  test_session t{session::SESSION_CLIENT,
                 "tele_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name())};
  transport_double::recording_transport* transport = new transport_double::recording_transport;
  vexa_testing::manual_clock clock;
};

TEST_F(telemetry, events_within_two_seconds_make_one_report_of_the_means_since_the_last) {
  vexa_testing::log_catcher log;
  {
    vexa::rec_lock lock(t.session->m_lock);
    // Each mean is an integer division of sum by count: 31 / 2 gives 15, 9 / 3 gives 3 and 100 / 1
    // gives 100. The block releases the lock before flush_tele() is called.
    t.session->m_rpc_rtt_sum = 31;
    t.session->m_rpc_rtt_count = 2;
    t.session->m_peer_rtt_sum = 9;
    t.session->m_peer_rtt_count = 3;
    t.session->m_connect_time_sum = 100;
    t.session->m_connect_count = 1;
  }
  t.session->flush_tele();
  settle(100);
  t.session->flush_tele();
  // Brings the time since the first flush to 1999 ms, one short of the two seconds. The second
  // flush at 100 ms must not push the report back, so the next millisecond has to produce it.
  settle(1899);
  EXPECT_THAT(reports(log), IsEmpty()) << "not before two seconds";
  settle(1);
  EXPECT_THAT(reports(log), ElementsAre(R"({"connect.last":100,"rtt.e2e":3,"rtt.rpc":15})"));
  EXPECT_THAT(sent(), ElementsAre(R"(tele {"connect.last":100,"rtt.e2e":3,"rtt.rpc":15})"));
  EXPECT_EQ(t.session->m_rpc_rtt_count, 0);
  EXPECT_EQ(t.session->m_peer_rtt_sum, 0);

  settle(10000);
  EXPECT_EQ(reports(log).size(), 1u) << "the second event belonged to the first report";

  {
    vexa::rec_lock lock(t.session->m_lock);
    // Only this pair is filled after the first report emptied the totals, so the second report
    // holds rtt.e2e alone: a measurement whose count is zero is left out, not reported as 0.
    t.session->m_peer_rtt_sum = 8;
    t.session->m_peer_rtt_count = 1;
  }
  t.session->flush_tele();
  settle(2000);
  EXPECT_THAT(reports(log), ElementsAre(testing::_, R"({"rtt.e2e":8})"));
}

TEST_F(telemetry, a_report_without_measurements_logs_and_sends_nothing) {
  vexa_testing::log_catcher log;
  t.session->flush_tele();
  settle(2000);
  EXPECT_THAT(reports(log), IsEmpty());
  EXPECT_THAT(sent(), IsEmpty());
  // A report that finds nothing to say must still end the pending state that flush_tele() began.
  EXPECT_EQ(t.session->m_tele_pending.load(), 0);
}

TEST_F(telemetry, the_servers_telemetry_error_stops_the_sending_but_not_the_log) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> written;  // in writing order; the last is read first
    bool flag;
    bool disables;
  };
  // Sending stops only if the name is "error", exactly two strings arrive, the one read first
  // contains the word with a blank on both sides, and the flag is on. Each later case breaks one
  // of these conditions.
  const Case cases[] = {
      {"two strings, the word between blanks", "error", {"code 7", "server: no tele here"}, true, true},
      {"three strings", "error", {"x", "code 7", "server: no tele here"}, true, false},
      {"the word at the start", "error", {"code 7", "tele here "}, true, false},
      {"the word in the other string", "error", {"no tele here", "code 7"}, true, false},
      {"another name", "warning", {"code 7", "server: no tele here"}, true, false},
      {"the ping-times flag off", "error", {"code 7", "server: no tele here"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_testing::flag_switch flag("2021-11-16 QUORLUMVAR-5914 print ping times", c.flag);
    // Set again for each case, since the first case turns it off and would otherwise decide the
    // results of the others.
    t.session->m_tele_enabled = true;
    netbuf payload;
    for (const std::string& text : c.written) vexa_packet<std::string>::push(payload, text);
    vexa_testing::log_catcher log;

    t.session->message(vexa::object<vexa::rptMsg>(), c.name, payload);

    EXPECT_EQ(!t.session->m_tele_enabled, c.disables);
    // The message is logged in every case, whether or not it disables anything. The strings appear
    // in reading order, the reverse of writing: {"code 7", "server: no tele here"} is logged as
    // "[server: no tele here] [code 7]".
    std::string expected = std::string("Post message function [") + c.name + "]:";
    for (auto text = c.written.rbegin(); text != c.written.rend(); ++text) expected += " [" + *text + "]";
    EXPECT_EQ(lines_with(log, "quorlumvar: " + expected), 1u) << expected;
  }

  // Set by hand because the last case left sending enabled. The report must now appear in the log
  // while the transport records nothing.
  t.session->m_tele_enabled = false;
  {
    vexa::rec_lock lock(t.session->m_lock);
    t.session->m_rpc_rtt_sum = 5;
    t.session->m_rpc_rtt_count = 1;
  }
  vexa_testing::log_catcher log;
  t.session->flush_tele();
  settle(2000);
  EXPECT_THAT(reports(log), ElementsAre(R"({"rtt.rpc":5})"));
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(telemetry, a_message_that_a_plugin_takes_or_that_breaks_off_is_handled_as_far_as_it_reads) {
  // A message the plug-in takes ends there, so the session's own log line must not appear for it.
  t.host.answer().take_message("plugin_news");
  netbuf taken;
  vexa_packet<std::string>::push(taken, "for the plug-in");
  vexa_testing::log_catcher log;
  t.session->message(vexa::object<vexa::rptMsg>(), "plugin_news", taken);
  EXPECT_EQ(lines_with(log, "Post message function"), 0u);

  // The string pushed last is read first, so "readable" comes out whole and the reading then
  // breaks off at these three bytes. What was read up to that point is still logged.
  netbuf broken = netbuf::from_string(std::string("\x05\x01\xff", 3));
  vexa_packet<std::string>::push(broken, "readable");
  t.session->message(vexa::object<vexa::rptMsg>(), "info", broken);
  EXPECT_EQ(lines_with(log, "quorlumvar: Post message function [info]: [readable]"), 1u);
}

TEST_F(telemetry, changed_metrics_go_with_a_report_only_once_the_snapshot_interval_has_passed) {
  vexa::metric::stats_ifc_manager* (*const previous)() = vexa::metric::get_manager;
  vexa::metric::get_manager = vexa::metric::get_manager_impl;
  vexa::metric::stats_ifc* metric = vexa::metric::get_manager()->find_or_create(
      "peer_link_test.events", [](const char* name) { return vexa::metric::get_manager()->ifc_alloc_event(name); });
  vexa_testing::flag_switch flag("2022-08-02 QUORLUMVAR-6067 report metric to server", true);
  vexa_testing::log_catcher log;

  // The snapshot is the process's; its interval grows from 15 to 300 s.
  std::vector<std::string> lines;
  // Each round without a report takes 2000 + 58000 ms, so the eighth flush comes 420 s after the
  // first, beyond the longest interval of 300 s. The metric is changed in every round so that
  // there is something to report whenever the interval ends. No other measurement is filled, so
  // rounds before that log nothing.
  for (int round = 0; round < 8 && lines.empty(); ++round) {
    metric->add(3 + round, 1);
    t.session->flush_tele();
    settle(2000);
    lines = reports(log);
    if (lines.empty()) settle(58000);
  }
  ASSERT_EQ(lines.size(), 1u) << "only a report with changed metrics is made";
  // Searching backwards from position 0 can match only at the start, which makes this a test for
  // the prefix.
  EXPECT_EQ(lines[0].rfind(R"({"hist":[)", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("peer_link_test.events"), std::string::npos) << lines[0];
  ASSERT_EQ(sent().size(), 1u);
  vexa::metric::get_manager = previous;
}

TEST(chat_line, the_tag_goes_only_when_given_and_the_attachment_only_when_asked) {
  struct Case {
    const char* tag;
    bool send;
    bool attach;
    std::map<std::string, std::string> line;
  };
  // A null tag and an empty one both leave the field out. An attachment that is not asked for is
  // also left out and not written as "false", whereas send is written either way.
  const Case cases[] = {
      {nullptr, false, false, {{"header", "simple"}, {"send", "false"}, {"text", "hi"}, {"translate", "false"}}},
      {"", true, false, {{"header", "simple"}, {"send", "true"}, {"text", "hi"}, {"translate", "false"}}},
      {"desk",
       false,
       true,
       {{"chat_attach", "true"},
        {"header", "simple"},
        {"send", "false"},
        {"tag", "desk"},
        {"text", "hi"},
        {"translate", "false"}}},
  };
  test_session t(session::SESSION_CLIENT, "chat_line");
  for (const Case& c : cases) t.session->append_chat_session("hi", c.send, c.tag, c.attach);
  const auto lines = t.chat_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
}

// The multiplexer of a session connected to a grid of the test's own.
class rpc_quiet : public vexa::rpcWrapperSink {
public:
  // The tests look only at whether the multiplexer is still connected, so calls, breaks and pings
  // are accepted and ignored.
  void func(const netbuf&, const vexa::object<reply>&) override {}
  void broken() override {}
  void ping() override {}
};

vexa::object<vexa::rptSRMux> connected_mux(const net_test::grid_process& grid) {
  const std::string target = "127.0.0.1:" + std::to_string(grid.port());
  std::string memory;
  vexa::AutoTransport selector({{"connect", target}, {"force", "direct"}, {"noreadopt", "1"}}, memory,
                               vexa::qexecutor{}, "L ");
  const vexa::object<vexa::rptSRMux> mux(new vexa::rptSRMux("L "));
  // Static, so one sink serves every multiplexer made here and lives until the process ends.
  static const vexa::object<rpc_quiet> sink(new rpc_quiet);
  // GoogleTest's fatal assertions need a function returning void, so a failed start is recorded
  // here and the multiplexer is returned all the same.
  EXPECT_TRUE(mux->start_and_wait(5, vexa::scheduler_pool(), selector, vexa::object<vexa::rpcWrapperSink>(sink.get()),
                                  false, target, target, "", grid.relay_key_mux_options()));
  return mux;
}

TEST(link_idle_drop, only_right_after_a_report_with_its_flag_on_and_after_a_minute_without_a_byte) {
  // The folders and the grid are built once and outlive all cases; each case opens its own
  // multiplexer to that grid.
  vexa_testing::temp_folder home;
  vexa_testing::config_roots roots{home.file("user"), home.file("machine")};
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();

  struct Case {
    const char* what;
    bool flag;
    // Link checks, each after this many ms more; the link goes quiet at 0.
    std::vector<int64_t> checks;
    size_t drops;
  };
  // A drop needs a report and more than 60 s of quiet in the same check. At 40001 there is a
  // report but too little quiet; at 60001 there is enough quiet but no report, as the last one is
  // only 20 s old; at 80001 both hold and the link is dropped. The report at 120001 finds it
  // already dropped.
  const Case cases[] = {
      {"flag off", false, {40001, 40000, 40000}, 0},
      {"the first report comes before the multiplexer is idle", true, {40001}, 0},
      {"the second report finds it idle", true, {40001, 40000}, 1},
      {"a check without a report drops nothing", true, {40001, 20000}, 0},
      {"once dropped, later reports drop nothing more", true, {40001, 40000, 40000}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_testing::flag_switch flag("2022-05-03 QUORLUMVAR-6012 drop idle connections", c.flag);
    linked_peer peer(true);
    test_session t(session::SESSION_CLIENT, "link_idle_" + std::to_string(n++));
    const vexa::object<vexa::rptSRMux> mux = connected_mux(grid);
    t.session->m_mux = mux;
    t.session->m_safe_channel = peer.channel();
    t.session->m_connected_since = 1;
    t.session->m_link_up = true;
    vexa_testing::log_catcher log;
    // Delivered on the real clock: the channel's own timers must still run
    // for a link that has only just come up.
    peer.send_to_session("last words");
    // Created once per case after the peer's packet, so the quiet time that the checks add up
    // starts here.
    vexa_testing::manual_clock clock;

    for (int64_t ms : c.checks) {
      clock.advance(ms);
      t.session->check_connection();
    }
    EXPECT_EQ(lines_with(log, k_idle_line), c.drops);
    // The log line alone would not show that anything was closed, so the rpc must also be gone
    // exactly in the cases that count a drop.
    EXPECT_EQ(static_cast<bool>(mux->get_rpc()), c.drops == 0) << "a dropped multiplexer is disconnected";
    mux->disconnect();
  }
}

}  // namespace
