// The session program of one support session, with its sockets on a real
// reliable channel to a peer: channel numbers, connecting, linking and
// tearing down plug-in sockets, the data held for sockets that are not
// there, the handler proxy of plug-ins still loading, and clearing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/tasks/fut.h"
#include "base/tasks/task.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/xapi_fut.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_records.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/plugin-host/session_program.h"
#include "common/session/notification.h"
#include "heard_callback.h"
#include "peer_link.h"
#include "probe_plugin.h"
#include "common/config/locations.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using quor_lumvar::session_program_ifc_imp;

// Tests catch only the lines of session programs (their log ids start so),
// so that threads of the reliable channels never add to a catcher that the
// test is reading.
constexpr char k_program_lines[] = "QUORI.";

// True when some line ends with `end`. Matching the tail lets a test ignore the log id in front of
// the text. The size check has to come first: for a line shorter than `end` the unsigned
// subtraction would wrap round and `compare` would throw for a position past the end.
bool has_line_ending(const std::vector<std::string>& lines, const std::string& end) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  });
}

// The host once per test program; the proxied plug-in is "talk".
void start_host() {
  // The initialiser of a function-local static runs once, however many fixtures call this. The
  // `proxied` array is static as well, because the global keeps a pointer to it after this
  // function has returned; the null entry marks its end.
  static const bool started = [] {
    plugin::init_base(nullptr);
    static const char* const proxied[] = {"talk", nullptr};
    session_program_ifc_imp::g_plugin_not_running_handlers = proxied;
    return true;
  }();
  (void)started;
}

// A call made on the session node, as the GUI makes it.
vexa::fut<quorjson::element> call_node(session_program_ifc_imp& program, const std::string& path) {
  // The argument lives on this stack frame, yet the future may be answered long after the return,
  // so tests can hold a call that is still pending. The handle made from `result` is released once
  // the call has been passed on; the returned copy is what the test watches.
  vexa::fut<quorjson::element> result;
  quorjson::element argument;
  argument.make_string() = "argument";
  const std::string empty;
  // The empty path asks for the session node itself rather than for a child, so `path` is taken
  // relative to this session.
  plugin_abi::state_ifc* node = program.state(xapi_in<std::string>::local(), &empty);
  void* handle = vexa::fut_xapi<quorjson::element>::handle(result);
  node->call(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &argument,
             vexa::fut_xapi<quorjson::element>::table(), handle, false);
  vexa::fut_xapi<quorjson::element>::xapi_del(handle);
  return result;
}

// Gives an empty string when the future holds no exception. That alone does not prove success, so
// the tests first sync the future or check that it is no longer pending.
std::string failure_of(const vexa::fut<quorjson::element>& f) {
  const vexa::exception* e = f.exception();
  return e ? e->description() : std::string();
}

class session_program_test : public ::testing::Test {
protected:
  // The running number gives each fixture a session name of its own, so state and config left
  // under one name do not meet the next test in the same process. The reliable channel is put into
  // the session before the program is made from it.
  explicit session_program_test(bool client = false)
      : session_(client ? quor_lumvar::session::SESSION_CLIENT : quor_lumvar::session::SESSION_DESK,
                 "program_" + std::to_string(++count_)) {
    start_host();
    session_.session->m_safe_channel = link_.channel();
    program_ = vexa_abi::refc_obj<session_program_ifc_imp>(
        new session_program_ifc_imp(session_.session.get(), session_.config->get("this"), client));
  }
  // Clearing here, in the destructor's body, lets the probes write their last events while
  // `events_` still exists; it is the last member declared and so the first destroyed. A program
  // that a test has already cleared is not cleared twice. The session lets go of the channel
  // before `link_` is destroyed.
  ~session_program_test() override {
    if (!program_->closed()) program_->clear();
    session_.session->m_safe_channel = {};
  }

  session_program_ifc_imp& program() { return *program_.get(); }
  // What reached the peer on channel, once count packets are there.
  std::vector<std::string> at_peer(int32_t channel, size_t count) {
    // The peer's stub can only wait for a total over all channels, so the loop counts what is
    // there and waits for one packet more. With three packets on this channel and one on another
    // it waits for five, then looks again. When the wait fails it returns what has come so far,
    // and the caller's comparison shows what is absent.
    for (;;) {
      std::map<int32_t, std::vector<std::string>> packets = link_.peer_stub().packets();
      if (packets[channel].size() >= count) return packets[channel];
      size_t total = 0;
      for (const auto& [code, list] : packets) total += list.size();
      if (!link_.peer_stub().wait_for_packets(total + 1)) return packets[channel];
    }
  }

  static inline int count_ = 0;
  peer_link::linked_peer link_{false};
  peer_link::test_session session_;
  vexa_abi::refc_obj<session_program_ifc_imp> program_;
  probe_plugin::events events_;
};

TEST_F(session_program_test, a_new_program_node_holds_a_copy_of_the_platform_information) {
  // The information is put into the root state before the program is made, since the node is
  // expected to have its copy straight after construction. The program gets no session here, so
  // the copy can come only from the root state.
  const plugin_abi::state_ref root(plugin::get_root_state());
  quorjson::element info;
  info["os"].make_string() = "Debian";
  info["language"].make_string() = "de";
  ASSERT_TRUE(plugin::state_set(root, "config.platform_info", info));
  const vexa_abi::refc_obj<session_program_ifc_imp> program(
      new session_program_ifc_imp(nullptr, "program_platform_info", false));
  EXPECT_EQ(plugin_abi::state_ref(root.child("program_platform_info")).get("platform_info").to_javascript(),
            info.to_javascript());
  // The fixture's destructor clears only its own program, so a test that makes another one clears
  // it itself.
  program->clear();
}

TEST_F(session_program_test, channel_numbers_step_by_two_from_one_process_wide_counter_with_the_side_in_the_low_bit) {
  const vexa_abi::refc_obj<session_program_ifc_imp> client(
      new session_program_ifc_imp(nullptr, "program_numbers_client", true));
  // Both sides draw from the same counter, which moves on by two for each number, and the client
  // sets the low bit. If the first number is 60, the client then gets 62 + 1 = 63, the desk 64 and
  // the client 66 + 1 = 67: the steps of 3, 4 and 7 below. Earlier tests may have drawn numbers
  // too, so only a lower bound is checked for the first.
  const int32_t first = program().allocate_channel();
  EXPECT_GE(first, 52);
  EXPECT_EQ(first % 2, 0);
  EXPECT_EQ(client->allocate_channel(), first + 3);
  EXPECT_EQ(program().allocate_channel(), first + 4);
  EXPECT_EQ(client->allocate_channel(), first + 7);
}

TEST_F(session_program_test, a_connected_socket_sends_in_order_and_receives_what_arrives_on_its_channel) {
  probe_plugin::session_object* plugin = probe_plugin::create(program(), "probe", events_);
  const int32_t channel = program().allocate_channel();
  ASSERT_EQ(program().connect_socket("probe", channel), 0);
  EXPECT_EQ(session_.config->get("plugins.probe.status"), "connected");
  const auto socket = plugin->first_socket();
  ASSERT_TRUE(socket);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(socket->send("bytes " + std::to_string(i)), 0);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("bytes " + std::to_string(i));
  // What is sent crosses a real link and arrives some time later, so `at_peer` waits for the
  // twenty packets before the order is compared.
  EXPECT_EQ(at_peer(channel, 20), expected);

  // This hands the packet straight to the program, without the link, so the probe's event can be
  // checked on the next line without waiting.
  program().received_channel(channel, netbuf::from_string("from peer"));
  EXPECT_EQ(events_.with("received "), std::vector<std::string>{"from peer"});
}

TEST_F(session_program_test, connect_socket_refusals_answer_1_and_leave_the_first_socket_running) {
  vexa_testing::log_catcher log({program().log_id()});
  // A refusal writes two lines, one with the reason and one with the name and channel that could
  // not be connected; both are checked.
  EXPECT_EQ(program().connect_socket("nobody", 60), 1);
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar:  no plugin")) << log.lines.size();
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar: cannot connect nobody, chan 60"));

  probe_plugin::session_object* plugin = probe_plugin::create(program(), "probe", events_);
  ASSERT_EQ(program().connect_socket("probe", 62), 0);
  // The second connect uses another channel on purpose. If it replaced the first socket, the probe
  // would record a stop or a second `create_socket`, and data on channel 62 would no longer
  // arrive.
  EXPECT_EQ(program().connect_socket("probe", 64), 1);
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar:  already connected"));
  EXPECT_EQ(events_.with("stop").size(), 0u);
  EXPECT_EQ(events_.with("create_socket").size(), 1u);
  program().received_channel(62, netbuf::from_string("still here"));
  EXPECT_EQ(events_.with("received "), std::vector<std::string>{"still here"});
  // Nothing took channel 64.
  program().received_channel(64, netbuf::from_string("nobody's"));
  // Data for a channel without a socket is held, so one held packet proves that the refused
  // connect did not leave channel 64 tied to the probe.
  EXPECT_EQ(program().held_for_channel(64), 1u);
  (void)plugin;
}

TEST_F(session_program_test, a_socket_whose_creation_throws_is_not_connected) {
  probe_plugin::session_object* plugin = probe_plugin::create(program(), "probe", events_);
  // The probe throws from `create_socket`. The program must turn that into the answer 1 and a log
  // line, and must not keep the name or the channel as taken: the same pair connects below once
  // the probe stops failing.
  plugin->fail_create = true;
  vexa_testing::log_catcher log({program().log_id()});
  EXPECT_EQ(program().connect_socket("probe", 66), 1);
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar: bug in common: create_socket refused line: 1"));
  plugin->fail_create = false;
  EXPECT_EQ(program().connect_socket("probe", 66), 0);
}

TEST_F(session_program_test, without_a_reliable_channel_no_socket_connects) {
  probe_plugin::create(program(), "probe", events_);
  // The channel is taken away after the program was made, so the connect must look at the session
  // as it is now. No `create_socket` event may appear: the plug-in is not asked for a socket that
  // would have nothing to send on.
  session_.session->m_safe_channel = {};
  EXPECT_EQ(program().connect_socket("probe", 68), 1);
  EXPECT_EQ(events_.with("create_socket").size(), 0u);
}

TEST_F(session_program_test, messages_forwarded_before_linking_reach_the_socket_before_its_start) {
  probe_plugin::create(program(), "probe", events_);
  // One message comes before the socket exists and one after connecting but before linking. Both
  // are held under the name, as connecting alone does not open the way. `link` hands them over in
  // order and then starts the socket; from then on messages go straight through.
  program().deliver("probe", netbuf::from_string("early 1"));
  ASSERT_EQ(program().connect_socket("probe", 70), 0);
  program().deliver("probe", netbuf::from_string("early 2"));
  EXPECT_EQ(program().held_for_name("probe"), 2u);
  program().link("probe");
  program().deliver("probe", netbuf::from_string("late"));
  EXPECT_EQ(events_.list(), (std::vector<std::string>{"create_socket", "local early 1", "local early 2", "start",
                                                      "local late"}));
  EXPECT_EQ(program().held_for_name("probe"), 0u);
}

// A message forwarded while the held ones are handed over waits behind
// them, so none passes one forwarded earlier.
TEST_F(session_program_test, a_message_forwarded_during_the_flush_keeps_its_place) {
  session_program_ifc_imp* forwarding = &program();
  // The callback runs inside the probe's own handling of "early 1", so `deliver` is entered again
  // while `link` is still handing messages over. Delivered directly, the new message would
  // overtake "early 2"; it has to join the end of the queue, and the start has to wait until the
  // queue is empty.
  probe_plugin::events log([forwarding](const std::string& event) {
    if (event == "local early 1") forwarding->deliver("probe", netbuf::from_string("during flush"));
  });
  probe_plugin::create(program(), "probe", log);
  program().deliver("probe", netbuf::from_string("early 1"));
  program().deliver("probe", netbuf::from_string("early 2"));
  ASSERT_EQ(program().connect_socket("probe", 71), 0);
  program().link("probe");
  EXPECT_EQ(log.list(), (std::vector<std::string>{"create_socket", "local early 1", "local early 2",
                                                  "local during flush", "start"}));
  program().clear();  // while log still hears the probe
}

TEST_F(session_program_test, linking_a_name_without_socket_only_logs) {
  vexa_testing::log_catcher log({program().log_id()});
  program().link("nobody");
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar: unknown socket sink: nobody"));
}

TEST_F(session_program_test, after_tear_down_data_on_the_former_channel_is_held_and_the_name_can_connect_again) {
  probe_plugin::create(program(), "probe", events_);
  ASSERT_EQ(program().connect_socket("probe", 72), 0);
  program().tear_down("probe");
  EXPECT_EQ(events_.with("stop").size(), 1u);
  // The channel number no longer leads to a socket after the tear-down, so the packet is held like
  // one for an unknown channel and must not reach the stopped probe. The new connect takes another
  // number, 74, and the packet stays with 72.
  program().received_channel(72, netbuf::from_string("too late"));
  EXPECT_EQ(events_.with("received ").size(), 0u);
  EXPECT_EQ(program().held_for_channel(72), 1u);
  EXPECT_EQ(program().connect_socket("probe", 74), 0);
}

TEST_F(session_program_test, held_data_stops_at_its_cap_and_each_drop_is_logged) {
  const size_t cap = quor_lumvar::held_data<int32_t>::k_max_items;
  vexa_testing::log_catcher log({program().log_id()});
  // The packets are spread over the seven channels 80 to 86, so the held counts add up to the cap
  // only if the cap holds for all channels together. Three packets beyond it must give exactly
  // three drop lines. A cap kept per channel would let every packet in.
  for (size_t i = 0; i < cap + 3; ++i)
    program().received_channel(80 + static_cast<int32_t>(i % 7), netbuf::from_string("x"));
  size_t held = 0;
  for (int32_t c = 80; c < 87; ++c) held += program().held_for_channel(c);
  EXPECT_EQ(held, cap);
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& l) { return l.find("held data full") != std::string::npos; }),
            3);

  // The byte cap: one big message fills the name queue.
  const std::string big(quor_lumvar::held_data<std::string>::k_max_bytes, 'b');
  program().deliver("late", netbuf::from_string(big));
  program().deliver("late", netbuf::from_string("one more"));
  EXPECT_EQ(program().held_for_name("late"), 1u);
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar: dropping message for late: held data full"));
}

TEST_F(session_program_test, clearing_stops_sockets_releases_plugin_sessions_and_closes_the_program) {
  probe_plugin::create(program(), "probe", events_);
  probe_plugin::events other;
  // This plug-in session never gets a socket, so clearing must release it without a stop. The
  // probe with a socket is stopped first and released after that.
  probe_plugin::create(program(), "quiet", other);
  ASSERT_EQ(program().connect_socket("probe", 76), 0);
  program().received_channel(90, netbuf::from_string("held"));
  program().clear();
  EXPECT_EQ(events_.list(), (std::vector<std::string>{"create_socket", "stop", "release_session"}));
  EXPECT_EQ(other.list(), std::vector<std::string>{"release_session"});
  EXPECT_TRUE(program().closed());
  EXPECT_EQ(program().held_for_channel(90), 0u);
  netbuf bytes = netbuf::from_string("after");
  // Once cleared, the program refuses to send and answers 1. Data that still comes in for channel
  // 76 must not reach the probe, whose session has already been released.
  EXPECT_EQ(program().send_reliable(bytes.get_ptr()), 1);
  program().received_channel(76, netbuf::from_string("gone"));
  EXPECT_EQ(events_.with("received ").size(), 0u);
}

// --- the records of the agreement between the hosts

TEST(plugin_records, requests_and_answers_are_written_name_first_and_read_from_the_end) {
  // The expected bytes are given with explicit lengths because some contain zero bytes, at which a
  // plain literal would end; the last one even begins with one. The cases cover a positive, a zero
  // and a negative version, one that needs two bytes, and an empty name.
  const struct Case {
    quor_lumvar::plugin_accept_struct record;
    std::string request_bytes;  // without ok
  } cases[] = {
      {{"chat", 1, true}, std::string("chat\x04\x01\x01\x01", 8)},
      {{"desktop", 0, false}, std::string("desktop\x07\x01\x00", 10)},
      {{"files", -2, true}, std::string("files\x05\x01\x02\x81", 9)},
      {{"", 300, false}, std::string("\x00\x2c\x01\x02", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.name);
    netbuf request;
    vexa_packet<quor_lumvar::plugin_req_struct>::push(request, {c.record.name, c.record.version});
    EXPECT_EQ(vexa_testing::hex(request.to_string()), vexa_testing::hex(c.request_bytes));
    quor_lumvar::plugin_req_struct asked;
    vexa_packet<quor_lumvar::plugin_req_struct>::pop(request, asked);
    EXPECT_EQ(asked.name, c.record.name);
    EXPECT_EQ(asked.version, c.record.version);
    // Nothing may be left over: popping has to take off exactly the bytes that pushing put on, or
    // the next record in the same buffer would be read from the wrong place.
    EXPECT_EQ(request.size(), 0u);

    netbuf answer;
    vexa_packet<quor_lumvar::plugin_accept_struct>::push(answer, c.record);
    // An answer is the request's bytes with one letter behind them, `T` or `F`, so the same
    // expected bytes serve both records.
    EXPECT_EQ(answer.to_string(), c.request_bytes + (c.record.ok ? "T" : "F"));
    quor_lumvar::plugin_accept_struct accepted;
    vexa_packet<quor_lumvar::plugin_accept_struct>::pop(answer, accepted);
    EXPECT_EQ(accepted.name, c.record.name);
    EXPECT_EQ(accepted.version, c.record.version);
    EXPECT_EQ(accepted.ok, c.record.ok);
  }
  // A record cut short is a broken packet.
  netbuf cut = netbuf::from_string(std::string("chat\x04\x01", 6));
  quor_lumvar::plugin_accept_struct broken;
  try {
    vexa_packet<quor_lumvar::plugin_accept_struct>::pop(cut, broken);
    ADD_FAILURE() << "no error";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(e.description(), "error parsing packet");
  }
}

TEST_F(session_program_test, a_plugin_that_throws_while_clearing_keeps_nothing_else_from_ending) {
  probe_plugin::session_object* failing = probe_plugin::create(program(), "failing", events_);
  // Clearing has to go on past the first error. The failing probe is still released, the other one
  // is stopped and released, the held call is answered and the program is closed. Only then does
  // the error reach the caller of `clear`.
  failing->fail_stop = true;
  probe_plugin::events other;
  probe_plugin::create(program(), "other", other);
  ASSERT_EQ(program().connect_socket("failing", 77), 0);
  ASSERT_EQ(program().connect_socket("other", 79), 0);
  program().proxy_handlers(true);
  program().set_run("talk", false);
  // This call waits in the proxy, since "talk" never comes up in this test. It must end with
  // "closing" even though a plug-in threw during the same clearing; otherwise its caller would
  // wait for good.
  const auto held = call_node(program(), "talk.open");
  vexa_testing::log_catcher log({program().log_id()});
  try {
    program().clear();
    ADD_FAILURE() << "the plug-in's error was not passed on";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(e.description(), "stop refused");
  }
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar: bug in common: stop refused line: 5"));
  EXPECT_EQ(events_.list(), (std::vector<std::string>{"create_socket", "stop", "release_session"}));
  EXPECT_EQ(other.list(), (std::vector<std::string>{"create_socket", "stop", "release_session"}));
  held.sync();
  EXPECT_EQ(failure_of(held), "closing");
  EXPECT_TRUE(program().closed());
}

// --- the interface's own slots

// With the audit's older locking the cleared program sets its sink to level
// 0; with the newer one the sink keeps its level and lets go of the session,
// so that a record written after the clearing is kept but not sent.
TEST_F(session_program_test, the_audit_sink_is_made_with_the_program_and_quieted_when_it_clears) {
  const struct Case {
    bool improved_locks;
    int32_t level_after_clear;
  } cases[] = {{false, 0}, {true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.improved_locks);
    const vexa_testing::flag_switch locks("2020-11-24 QUORLUMVAR-5593 improve locks in audit interface",
                                          c.improved_locks);
    const vexa_abi::refc_obj<session_program_ifc_imp> audited(
        new session_program_ifc_imp(session_.session.get(), "program_audited", false));
    plugin_abi::audit_ifc* sink = audited->audit();
    ASSERT_NE(sink, nullptr);
    // Level 2 is set so that the two ways of clearing can be told apart: the older locking takes
    // it down to 0, the newer one leaves it at 2. The record written afterwards is therefore
    // dropped in the first case and left pending in the second.
    audited->set_audit_level(2);
    EXPECT_EQ(sink->level(), 2);
    audited->clear();
    EXPECT_EQ(sink->level(), c.level_after_clear);
    std::string category = "files", action = "sent";
    sink->write(0, xapi_in<std::string>::local(), &category, xapi_in<std::string>::local(), &action, 0, nullptr, {});
    EXPECT_EQ(audited->audit_records().pending(), c.improved_locks ? 1u : 0u);
    if (c.improved_locks) {
      netbuf ack;
      vexa_packet<unsigned int>::push(ack, 0);
      audited->audit_records().confirm(ack);
    }
  }
}

// Which side the program is on: with the flag, the side it was made for;
// without it, the session's type, where a type not known yet is neither.
TEST_F(session_program_test, the_side_comes_from_the_creation_or_from_the_sessions_type) {
  // In the first three cases the session's type contradicts the side the program was made for, so
  // the result shows which of the two was used. The last case has no type yet, and the program
  // must then claim neither side.
  const struct Case {
    bool at_alloc;
    bool made_client;
    int type;
    bool client, desk;
  } cases[] = {
      {true, true, quor_lumvar::session::SESSION_DESK, true, false},
      {true, false, quor_lumvar::session::SESSION_CLIENT, false, true},
      {false, true, quor_lumvar::session::SESSION_DESK, false, true},
      {false, false, quor_lumvar::session::SESSION_CLIENT, true, false},
      {false, false, quor_lumvar::session::SESSION_UNK, false, false},
  };
  const int type = session_.session->m_session_type;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at_alloc << " " << c.made_client << " " << c.type);
    const vexa_testing::flag_switch at_alloc("2020-12-20 QUORLUMVAR-5618 define program type at alloc", c.at_alloc);
    session_.session->m_session_type = c.type;
    const vexa_abi::refc_obj<session_program_ifc_imp> sided(
        new session_program_ifc_imp(session_.session.get(), "program_sided", c.made_client));
    EXPECT_EQ(sided->is_client(), c.client);
    EXPECT_EQ(sided->is_desk(), c.desk);
  }
  // The fixture's own program uses the same session, so its former type is put back before the
  // tear-down.
  session_.session->m_session_type = type;
}

TEST_F(session_program_test, call_through_calls_the_views_call_at_once) {
  // The view is built from lambdas without captures, which turn into plain function pointers, so
  // the call can reach the string only through `value`. It appends rather than assigns: a second
  // call would give "calledcalled".
  static const plugin_abi::callable_view view{
      0, [](const void*) -> void* { return nullptr; }, [](void*) {},
      [](void* value) { *static_cast<std::string*>(value) += "called"; }};
  std::string value;
  EXPECT_EQ(program().call_through(&view, &value), 0);
  EXPECT_EQ(value, "called");
}

// The program's start sets the instance folder; until then it is the
// user's private runtime folder.
TEST_F(session_program_test, instance_folder_hands_out_the_programs_folder) {
  const vexa_testing::temp_folder runtime;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied at once because the pointer from `getenv` may stop being valid after
  // `setenv`. Later `saved` is only compared with null.
  const std::string saved_runtime = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Returns the answer together with the folder. The start value "untouched" shows whether the
  // result callback ran at all, which the refusal below relies on: answer 1 and no text handed
  // out.
  const auto folder_of = [&] {
    std::string folder = "untouched";
    const int32_t answer = program().instance_folder(
        {[](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); },
         &folder});
    return std::make_pair(answer, folder);
  };
  EXPECT_EQ(folder_of(), std::make_pair(0, runtime.file("quoronline")));
  struct stat made;
  ASSERT_EQ(::stat(runtime.file("quoronline").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  quor_lumvar::set_loc_instance(runtime.file("instance"));
  EXPECT_EQ(folder_of(), std::make_pair(0, runtime.file("instance")));
  quor_lumvar::set_loc_instance("");
  // A runtime folder that others may write is refused: no folder, answer 1.
  ASSERT_EQ(::chmod(runtime.file("quoronline").c_str(), 0777), 0);
  EXPECT_EQ(folder_of(), std::make_pair(1, std::string("untouched")));
  // A variable that was not set before has to be removed again. Setting it to an empty text would
  // leave later tests with a different environment.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// The streaming report of the session's notification sink.
class recorded_notification final : public quor_lumvar::notification_i {
public:
  // Keeps just the first number, the sum of status bits that the streaming test compares; the
  // second is not looked at.
  void progress(uint64_t a, uint64_t) override { bits.push_back(a); }
  bool is_open() override { return true; }
  void end() override {}
  void write(const std::map<std::string, std::string>& values) override { details.push_back(values); }
  std::vector<uint64_t> bits;
  std::vector<std::map<std::string, std::string>> details;
};

// Runs a slot that hands its text to a callback and gives that text back, with the slot's return
// value in `answer`. If the slot does not use the callback, the text stays "untouched".
std::string text_of(const std::function<int32_t(plugin_abi::result_out)>& slot, int32_t& answer) {
  std::string text = "untouched";
  answer = slot({[](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); },
                 &text});
  return text;
}

// What the session gives the plug-ins: its values, the chat, the reliable
// channel under the session-message code, the recording notice.
TEST_F(session_program_test, the_slots_answer_from_the_session) {
  session_.config->set("session_broadcast", "to everyone");
  int32_t answer = -1;
  EXPECT_EQ(text_of([&](plugin_abi::result_out out) { return program().session_broadcast(out); }, answer),
            "to everyone");
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(text_of([&](plugin_abi::result_out out) { return program().this_path(out); }, answer),
            session_.config->get("this"));
  EXPECT_EQ(answer, 0);

  heard::recorder* chat = new heard::recorder;
  const std::string name = "chat.append";
  ASSERT_EQ(program().callback_manage(xapi_in<std::string>::local(), &name, chat, true), 0);
  const std::map<std::string, std::string> line{{"text", "hello"}, {"from", "desk"}};
  EXPECT_EQ(program().chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line), 0);
  // The recorder has its packet as soon as `chat_append` returns, so nothing is waited for. The
  // packet is then decoded to compare the values, and it must be empty afterwards: the map is all
  // it carries.
  ASSERT_EQ(chat->packets.size(), 1u);
  netbuf packet = netbuf::from_string(chat->packets[0]);
  std::map<std::string, std::string> decoded;
  vexa::pop_string_map(packet, decoded);
  EXPECT_EQ(decoded, line);
  EXPECT_EQ(packet.size(), 0u);

  netbuf bytes = netbuf::from_string("to the peer's host");
  EXPECT_EQ(program().send_reliable(bytes.get_ptr()), 0);
  const std::vector<std::string> texts = link_.control_texts_so_far();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "to the peer's host"), texts.end());

  // The notice reaches the notification sink of a connected session; the
  // session here has no message channel, so the server's call fails.
  const vexa::refc_obj<recorded_notification> sink(new recorded_notification);
  session_.session->m_notification = sink;
  session_.session->m_link_up = true;
  const std::string path = "/records/one.rec";
  EXPECT_EQ(program().recording(xapi_in<std::string>::local(), &path), 1);
  // The answer 1 comes from the server's call, yet the notice must have been written, and just
  // once. The two steps do not depend on each other's success.
  EXPECT_EQ(sink->details,
            (std::vector<std::map<std::string, std::string>>{{{"status", "connected"}, {"recording", path}}}));
  session_.session->m_link_up = false;
  session_.session->m_notification = {};
}

TEST_F(session_program_test, the_session_names_the_paths_the_peer_may_call_when_the_program_is_made) {
  // The calls are set before the program is made because it takes the names in its constructor.
  // Only the keys count as callable by the peer: "files.list" is in the result, its local target
  // "files.local" is not.
  session_.session->remote_calls = {{"message.remote", "message.async"}, {"files.list", "files.local"}};
  const vexa_abi::refc_obj<session_program_ifc_imp> made(
      new session_program_ifc_imp(session_.session.get(), "program_remote_calls", false));
  EXPECT_EQ(made->remote_call_names(), (std::set<std::string>{"files.list", "message.remote"}));
  session_.session->remote_calls.clear();
}

TEST_F(session_program_test, socket_switches_turn_on_once_and_stay_on) {
  int passes = 0;
  quor_lumvar::plugin_host_seams seams;
  // Counts how often a switch really turns on. Of the calls below only the first change from off
  // to on may run the pass; the repeated on and the later off change nothing, so the count ends at
  // 1.
  seams.update_pin_table = [&](session_program_ifc_imp&) { ++passes; };
  quor_lumvar::install_plugin_host_seams(seams);
  bool enabled = true;
  EXPECT_FALSE(program().socket_enabled("files", enabled));
  program().socket_enable("files", false);
  ASSERT_TRUE(program().socket_enabled("files", enabled));
  EXPECT_FALSE(enabled);
  program().socket_enable("files", true);
  program().socket_enable("files", true);
  program().socket_enable("files", false);
  ASSERT_TRUE(program().socket_enabled("files", enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(passes, 1);

  // The joining side leaves its switches alone.
  vexa_testing::log_catcher log({k_program_lines});
  const vexa_abi::refc_obj<session_program_ifc_imp> client(
      new session_program_ifc_imp(nullptr, "program_joining", true));
  client->socket_enable("files", true);
  EXPECT_FALSE(client->socket_enabled("files", enabled));
  EXPECT_TRUE(has_line_ending(log.lines, "quorlumvar: possible bug: calling socket_enable from client"));
  // The installed function refers to the local `passes`, so it has to be taken out before the test
  // returns.
  quor_lumvar::install_plugin_host_seams({});
}

TEST_F(session_program_test, state_hands_out_the_session_node_or_a_child_of_it) {
  const std::string empty;
  const std::string child_path = "a.b";
  plugin_abi::state_ifc* node = program().state(xapi_in<std::string>::local(), &empty);
  EXPECT_EQ(node, program().state(xapi_in<std::string>::local(), &empty));
  const vexa_abi::refc_obj<plugin_abi::state_ifc> child(program().state(xapi_in<std::string>::local(), &child_path));
  const auto path_of = [](plugin_abi::state_ifc* n) {
    std::string path;
    n->path({[](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); },
             &path});
    return path;
  };
  EXPECT_EQ(path_of(node), program().state_path());
  EXPECT_EQ(path_of(child.get()), program().state_path() + ".a.b");
}


TEST_F(session_program_test, the_streaming_status_reaches_the_notification_sink_while_the_session_is_connected) {
  const vexa::refc_obj<recorded_notification> sink(new recorded_notification);
  session_.session->m_notification = sink;
  // The session is not connected yet, so this report must not reach the sink. The same call is
  // repeated as the first case once the link is up.
  program().status(true, true, false);
  EXPECT_TRUE(sink->bits.empty());
  session_.session->m_link_up = true;
  const struct Case {
    bool streaming, control, viewing;
    uint64_t bits;
    std::map<std::string, std::string> details;
  } cases[] = {
      {true, true, false, 2 + 4 + 64, {{"status", "connected"}, {"streaming", "true"}, {"control", "true"}}},
      {false, true, true, 2 + 8 + 64, {{"status", "connected"}, {"viewing", "true"}}},
      {false, false, false, 2, {{"status", "connected"}}},
  };
  for (const Case& c : cases) {
    program().status(c.streaming, c.control, c.viewing);
    EXPECT_EQ(sink->bits.back(), c.bits);
    EXPECT_EQ(sink->details.back(), c.details);
  }
  session_.session->m_link_up = false;
  session_.session->m_notification = {};
}

TEST_F(session_program_test, the_host_counts_live_programs_and_socket_senders) {
  // The counters belong to the whole process and already include the fixture's own program, so the
  // test compares with the values found here instead of with zero.
  const int32_t programs = quor_lumvar::plugin_counters::session_program_ifc;
  const int32_t senders = quor_lumvar::plugin_counters::socket_trans_ifc;
  probe_plugin::events log;
  {
    const vexa_abi::refc_obj<session_program_ifc_imp> counted(
        new session_program_ifc_imp(session_.session.get(), "program_counted", false));
    EXPECT_EQ(quor_lumvar::plugin_counters::session_program_ifc, programs + 1);
    probe_plugin::create(*counted.get(), "probe", log);
    ASSERT_EQ(counted->connect_socket("probe", 110), 0);
    // A refused connect leaves no sender behind.
    EXPECT_EQ(counted->connect_socket("probe", 112), 1);
    EXPECT_EQ(quor_lumvar::plugin_counters::socket_trans_ifc, senders + 1);
    counted->clear();
  }
  // Checked outside the block because the last reference to the program goes when the block ends.
  // `log` is declared before it so that it outlives the probe writing to it.
  EXPECT_EQ(quor_lumvar::plugin_counters::socket_trans_ifc, senders);
  EXPECT_EQ(quor_lumvar::plugin_counters::session_program_ifc, programs);
}

// --- the handler proxy


class handler_proxy_test : public session_program_test {
protected:
  handler_proxy_test() {
    program().proxy_handlers(true);
    quor_lumvar::plugin_host_seams seams;
    seams.prepare_libraries = [this](session_program_ifc_imp&) { ++preparations_; };
    quor_lumvar::install_plugin_host_seams(seams);
  }
  // The installed function holds `this`, so it is taken out before `preparations_` is destroyed.
  // The base destructor clears the program after that.
  ~handler_proxy_test() override { quor_lumvar::install_plugin_host_seams({}); }

  // Atomic because the preparation runs on the plug-in pool while the test reads the count on its
  // own thread.
  std::atomic<int> preparations_{0};
};

TEST_F(handler_proxy_test, calls_to_a_plugin_still_loading_are_answered_once_it_runs) {
  vexa_testing::manual_clock clock;
  program().set_run("talk", false);
  const auto first = call_node(program(), "talk.open");
  const auto second = call_node(program(), "talk.send");
  EXPECT_EQ(first.status(), vexa::fut_pending);
  EXPECT_EQ(second.status(), vexa::fut_pending);
  EXPECT_TRUE(program().run_requested("talk"));

  // The plug-in comes up: its handler, then its readiness.
  const std::string empty;
  plugin_abi::state_ifc* node = program().state(xapi_in<std::string>::local(), &empty);
  auto* handler = new probe_plugin::answering_handler;
  // The handlers are set before `plugin_ready`, as that is what lets the held calls go on. In the
  // other order they would find nobody to answer them and fail with "no handler".
  for (const std::string path : {"talk.open", "talk.send"}) {
    ASSERT_EQ(node->handler_set(xapi_in<std::string>::local(), &path, handler, true, false), 0);
  }
  program().plugin_ready("talk");
  first.sync();
  second.sync();
  EXPECT_EQ(failure_of(first), "");
  EXPECT_EQ(first.get().to_stdstring(), "answered talk.open");
  EXPECT_EQ(second.get().to_stdstring(), "answered talk.send");
  // One preparation for both calls, on the plug-in pool.
  vexa::start_call(quor_lumvar::get_executor(quor_lumvar::POOL_PLUGINS), [] { return true; }).sync();
  // The empty task waited for above was queued on the same pool after the preparation, so the
  // count is read once that has had its turn. Two calls were held, but the libraries may be
  // prepared just once.
  EXPECT_EQ(preparations_.load(), 1);
  for (const std::string path : {"talk.open", "talk.send"})
    node->handler_set(xapi_in<std::string>::local(), &path, handler, false, false);
}

// A plug-in the negotiation started runs before any call reached the
// proxy: a call to one of its paths that nobody handles is answered
// "no handler" once, never handed back to the proxy, and the proxy steps
// aside for the calls after it.
TEST_F(handler_proxy_test, a_call_nobody_handles_after_the_plugin_runs_fails_once) {
  program().set_run("talk", true);
  program().plugin_ready("talk");
  // Catches only this program's lines about delayed calls, so the list shows which calls the proxy
  // held back.
  vexa_testing::log_catcher log({program().log_id() + "handler proxy: delaying: "});
  const auto first = call_node(program(), "talk.message");
  ASSERT_TRUE(vexa_testing::eventually([&] { return first.status() != vexa::fut_pending; }));
  EXPECT_EQ(failure_of(first), "no handler");
  const auto second = call_node(program(), "talk.message");
  // The first call may take a moment and is waited for; this one must already be answered when
  // `call_node` returns. Together with the single "delaying" line it shows that the proxy did not
  // take the second call.
  ASSERT_NE(second.status(), vexa::fut_pending);
  EXPECT_EQ(failure_of(second), "no handler");
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{program().log_id() + "handler proxy: delaying: talk.message"});
  EXPECT_EQ(preparations_.load(), 0);
}

TEST_F(handler_proxy_test, refusals_and_failures_answer_the_caller) {
  const struct Case {
    const char* name;
    bool offered;  // by the server's list
    std::function<void(session_program_ifc_imp&, vexa_testing::manual_clock&)> after;
    const char* failure;
  } cases[] = {
      {"not offered by the server", false, nullptr, "plugin not allowed"},
      {"never comes up", true,
       [](session_program_ifc_imp&, vexa_testing::manual_clock& clock) {
         clock.advance(session_program_ifc_imp::k_loading_timeout_ms);
       },
       "timeout in loading"},
      {"session ends first", true, [](session_program_ifc_imp& p, vexa_testing::manual_clock&) { p.clear(); },
       "closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::manual_clock clock;
    // Each case gets a program with a name of its own, because a cleared program stays closed and
    // could not serve the next case.
    const vexa_abi::refc_obj<session_program_ifc_imp> fresh(
        new session_program_ifc_imp(session_.session.get(), session_.config->get("this") + "_" + c.name, false));
    fresh->proxy_handlers(true);
    if (c.offered) fresh->set_run("talk", false);
    const auto answer = call_node(*fresh.get(), "talk.open");
    // The first case has nothing to do here, and calling an empty `std::function` would throw. The
    // timeout case moves the manual clock by the whole loading time, so the test does not really
    // wait that long.
    if (c.after) c.after(*fresh.get(), clock);
    answer.sync();
    EXPECT_EQ(failure_of(answer), c.failure);
    if (!fresh->closed()) fresh->clear();
  }
}

// A call once the session is closed is refused at once.
TEST_F(handler_proxy_test, a_closed_program_refuses_at_once) {
  program().set_run("talk", false);
  program().clear();
  // The proxy is switched on again after the clearing so that the call reaches it on a closed
  // program. It must answer "closing" at once and not hold the call, as no later clearing would
  // come to answer it.
  program().proxy_handlers(true);
  const auto answer = call_node(program(), "talk.open");
  ASSERT_NE(answer.status(), vexa::fut_pending);
  EXPECT_EQ(failure_of(answer), "closing");
  // Switched off by hand, since the fixture's destructor does not clear a program that is already
  // closed.
  program().proxy_handlers(false);
}

}  // namespace
