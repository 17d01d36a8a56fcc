#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "filexfer/counters.h"
#include "filexfer/filexfer_session.h"
#include "filexfer/filexfer_socket.h"
#include "support/engine_standins.h"
#include "support/ft_sides.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using engine_standins::installed;
using ft_sides::ioctl_bytes;

// The order of the two values is part of the message: in a permissions ioctl the first is
// "receiving disabled" and the second "sending disabled". Both are bools, so swapped arguments
// would still compile.
netbuf bools(bool first, bool second) {
  netbuf b;
  vexa_packet<bool>::push(b, first);
  vexa_packet<bool>::push(b, second);
  return b;
}

// Packed as long long, the width the audit level and the ahead limit travel in; this lets a test
// send values that do not fit an int32.
netbuf number(long long value) {
  netbuf b;
  vexa_packet<long long>::push(b, value);
  return b;
}

// Reads -1 when the path holds no number, because value then keeps its start value. Published
// permissions are 0 or 1, so -1 tells "not published" from "disabled".
long long state_number(const ft_sides::side& side, const std::string& path) {
  long long value = -1;
  quorjson::element stored = side.node().get(path);
  quorjson::simplify(&stored, value);
  return value;
}

// Hands the bytes over as a single packet and drops the result of received; a test that cares
// about the result calls the socket itself.
void deliver(ft_sides::side& side, const std::string& bytes) {
  side.socket().received(netbuf::from_string(bytes));
}

// The start-up ioctls, in order, of a side with the given permissions and
// audit level.
std::vector<std::string> startup_ioctls(bool recv_disabled, bool send_disabled, long long audit_level) {
  // Tests compare this list whole, so an ioctl that is missing, extra or out of order fails them.
  return {ioctl_bytes("zip_on"),
          ioctl_bytes("use_options"),
          ioctl_bytes("can_show_send_dialog"),
          ioctl_bytes("pre_shutdown"),
          ioctl_bytes("has_rpc"),
          ioctl_bytes("permissions", bools(recv_disabled, send_disabled)),
          ioctl_bytes("audit_level", number(audit_level)),
          ioctl_bytes("has_rpc_v2"),
          ioctl_bytes("small_files_ahead", number(ft::transfer_session::k_ahead_limit))};
}

// Replaces the whole options object, so an option not given here is absent rather than empty.
// ASSERT_TRUE leaves just this helper when it fails; the calling test runs on.
void set_command_line(const ft_sides::side& side, const std::map<std::string, std::string>& options) {
  quorjson::element value;
  auto& members = value.make_object();
  for (const auto& [key, text] : options) members[key] = ft_sides::text(text);
  ASSERT_TRUE(plugin::state_set(side.root(), "app_on.connect.filexfer", value));
}

// The command line's "limit" decides the permissions that start publishes
// and announces, before the ioctls go out.
TEST(socket_start, the_limit_option_sets_the_permissions_before_the_startup_ioctls) {
  struct Case {
    const char* limit;
    bool send_disabled;
    bool recv_disabled;
  };
  // "recv" and the empty text are not limits the code knows, so both directions stay allowed.
  // nullptr stands for an option that is absent, a different input from an empty one.
  const Case cases[] = {{nullptr, false, false}, {"send", true, false}, {"both", true, true}, {"recv", false, false},
                        {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "no limit");
    installed standins({.audit_level = 2});
    ft_sides::side desk(false);
    desk.open();
    if (c.limit) set_command_line(desk, {{"limit", c.limit}});
    desk.start();
    EXPECT_EQ(desk.transport().sent(), startup_ioctls(c.recv_disabled, c.send_disabled, 2));
    // The state tree says what is allowed while the ioctl says what is disabled, so the values are
    // inverted: with "send" the ioctl carries false, true and the tree holds send 0, recv 1.
    EXPECT_EQ(state_number(desk, "permissions.send"), c.send_disabled ? 0 : 1);
    EXPECT_EQ(state_number(desk, "permissions.recv"), c.recv_disabled ? 0 : 1);
  }
}

// Nothing is installed here, and each installed object puts empty seams back when it goes, so an
// earlier test cannot leave an audit object behind.
TEST(socket_start, without_an_audit_object_the_level_announced_is_0) {
  ft_sides::side desk(false);
  desk.open();
  desk.start();
  EXPECT_EQ(desk.transport().sent(), startup_ioctls(false, false, 0));
}

TEST(socket_start, flags_that_are_off_leave_their_ioctls_out) {
  // Four flags are off and four ioctls are gone from the expected list: has_rpc, permissions,
  // audit_level and has_rpc_v2. The other five keep their order.
  const vexa_testing::flag_switch rpc("2019-12-09 QUORLUMVAR-5411 file transfer target destination and status updates",
                                      false);
  const vexa_testing::flag_switch permissions("2020-09-24 QUORLUMVAR-5559 fix no feedback when send recv disabled",
                                              false);
  const vexa_testing::flag_switch audit("2020-11-13 QUORLUMVAR-5590 set audit level on client", false);
  const vexa_testing::flag_switch v2(
      "2021-08-20 QUORLUMVAR-5836 support listing files and folders with slashes in their name", false);
  ft_sides::side desk(false);
  desk.open();
  desk.start();
  EXPECT_EQ(desk.transport().sent(), (std::vector<std::string>{ioctl_bytes("zip_on"), ioctl_bytes("use_options"),
                                                               ioctl_bytes("can_show_send_dialog"),
                                                               ioctl_bytes("pre_shutdown"),
                                                               ioctl_bytes("small_files_ahead",
                                                                           number(ft::transfer_session::k_ahead_limit))}));
  // With the permissions flag off they are not published either, so the helper's -1 comes back.
  EXPECT_EQ(state_number(desk, "permissions.send"), -1);
}

// Sent before the command line is read, the ioctls announce the
// permissions as they were before its "limit".
TEST(socket_start, the_startup_ioctls_can_go_before_the_command_line) {
  const vexa_testing::flag_switch early("2020-11-09 QUORLUMVAR-5580 send init data after cmd line args parse", false);
  ft_sides::side desk(false);
  desk.open();
  set_command_line(desk, {{"limit", "both"}});
  desk.start();
  // The peer hears that both directions are allowed, although the limit "both" then takes effect
  // locally and the tree ends at 0.
  EXPECT_EQ(desk.transport().sent(), startup_ioctls(false, false, 0));
  EXPECT_EQ(state_number(desk, "permissions.send"), 0);
}

TEST(socket_start, the_command_line_transfer_starts_one_run_unless_sending_is_disabled) {
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<std::string> runs;
  };
  // Paths are split at each ";", so "/a;" yields a second, empty path. Sync gives mode 1 for the
  // exact text "true"; "True" gives mode 0. An empty transfer option starts no run, unlike an
  // empty piece within a list.
  const Case cases[] = {
      {{{"transfer", "/a/b;/c d"}, {"sync", "true"}}, {"send_run select=0 mode=1 [/a/b] [/c d]"}},
      {{{"transfer", "/a"}, {"sync", "True"}}, {"send_run select=0 mode=0 [/a]"}},
      {{{"transfer", "/a;"}}, {"send_run select=0 mode=0 [/a] []"}},
      {{{"transfer", "/a"}, {"limit", "send"}}, {}},
      {{{"sync", "true"}}, {}},
      {{{"transfer", ""}, {"sync", "true"}}, {}},
  };
  for (const Case& c : cases) {
    installed standins({});
    ft_sides::side desk(false);
    desk.open();
    set_command_line(desk, c.options);
    standins.seen.clear();
    desk.start();
    std::vector<std::string> runs;
    for (const std::string& line : standins.seen.lines()) {
      // A prefix test: rfind from position 0 can match at the start alone. Other notes made during
      // start are left out of the comparison.
      if (line.rfind("send_run", 0) == 0) runs.push_back(line);
    }
    EXPECT_EQ(runs, c.runs);
  }
}

class socket_test : public ::testing::Test {
protected:
  void SetUp() override {
    desk_.open();
    client_.open();
  }

  installed standins_{{}};
  ft_sides::side desk_{false};
  ft_sides::side client_{true};
};

TEST_F(socket_test, capability_ioctls_set_the_container_flags) {
  ft::transfer_session& session = desk_.transfer_session();
  struct Case {
    const char* ioctl;
    std::atomic<bool>* flag;
    bool after;
  };
  // Order matters for zip_off: it proves something because the case before it has set the same
  // flag to true.
  const Case cases[] = {
      {"zip_on", &session.zip_on, true},
      {"zip_off", &session.zip_on, false},
      {"use_options", &session.use_options, true},
      {"pre_shutdown", &session.pre_shutdown, true},
      {"can_show_send_dialog", &session.can_show_send_dialog, true},
      {"has_rpc", &session.has_rpc, true},
      {"has_rpc_v2", &session.has_rpc_v2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ioctl);
    deliver(desk_, ioctl_bytes(c.ioctl));
    EXPECT_EQ(c.flag->load(), c.after);
  }
  // The has_rpc flag is also published in the state tree, besides being set in the session.
  EXPECT_EQ(state_number(desk_, "has_rpc"), 1);
}

// What the peer takes ahead of its answers: a limit below 0 takes nothing,
// and an ioctl without its number leaves the last one.
TEST_F(socket_test, the_peers_ahead_limit_is_kept_as_it_said_and_never_below_0) {
  ft::transfer_session& session = desk_.transfer_session();
  struct Case {
    const char* name;
    std::string bytes;
    int64_t after;
  };
  // The cases build on each other: the ioctl without a number must leave the 4096 of the first
  // case, and -5 then turns it into 0.
  const Case cases[] = {
      {"a limit", ioctl_bytes("small_files_ahead", number(4096)), 4096},
      {"no number", ioctl_bytes("small_files_ahead"), 4096},
      {"below 0", ioctl_bytes("small_files_ahead", number(-5)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(desk_, c.bytes);
    EXPECT_EQ(session.peer_ahead_limit.load(), c.after);
  }
}

TEST_F(socket_test, the_peers_permissions_narrow_the_clients_own_only) {
  struct Case {
    bool peer_recv_disabled;
    bool peer_send_disabled;
    long long may_send;
    long long may_recv;
  };
  // The directions cross over: a peer that does not receive takes away the client's sending. Each
  // ioctl replaces the one before instead of adding to it, as the third case shows, where sending
  // goes back from 0 to 1.
  const Case cases[] = {{false, false, 1, 1}, {true, false, 0, 1}, {false, true, 1, 0}, {true, true, 0, 0}};
  for (const Case& c : cases) {
    deliver(client_, ioctl_bytes("permissions", bools(c.peer_recv_disabled, c.peer_send_disabled)));
    EXPECT_EQ(state_number(client_, "permissions.send"), c.may_send);
    EXPECT_EQ(state_number(client_, "permissions.recv"), c.may_recv);
  }
  // The client's own limit stays in force whatever the peer allows.
  client_.transfer_session().recv_disabled = true;
  // The peer now allows both directions, yet recv stays 0: the published value needs the consent
  // of both sides.
  deliver(client_, ioctl_bytes("permissions", bools(false, false)));
  EXPECT_EQ(state_number(client_, "permissions.recv"), 0);

  // The desk side does not take these two from its peer. Its permissions stay unpublished at -1,
  // and its program's audit level stays 0 although 2 was sent.
  deliver(desk_, ioctl_bytes("permissions", bools(true, true)));
  deliver(desk_, ioctl_bytes("audit_level", number(2)));
  EXPECT_EQ(state_number(desk_, "permissions.send"), -1);
  EXPECT_EQ(desk_.program().audit_records().level(), 0);
}

TEST_F(socket_test, the_peers_audit_level_reaches_the_clients_program_clamped) {
  struct Case {
    long long level;
    int32_t stored;
  };
  // 2^32 + 1 would wrap to 1 on its way into the host's int32.
  const Case cases[] = {{2, 2}, {-5, 0}, {7, 2}, {(1LL << 32) + 1, 2}, {-(1LL << 32) + 1, 0}, {1, 1}};
  // The value -(2^32) + 1 would wrap to 1 as well. Clamped while still 64 bits wide it gives 0,
  // the lower bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    deliver(client_, ioctl_bytes("audit_level", number(c.level)));
    EXPECT_EQ(client_.program().audit_records().level(), c.stored);
  }
}

TEST_F(socket_test, the_gui_handlers_start_runs_and_request_the_peers_dialog) {
  const plugin_abi::state_ref node = desk_.node();
  quorjson::element paths;
  auto& items = paths.make_array();
  items.push_back(ft_sides::text("/home/a"));
  // An entry that is not text is skipped: the runs below list the two paths without a gap or an
  // empty item.
  items.emplace_back().make_number() = 3;
  items.push_back(ft_sides::text("/home/b c"));
  standins_.seen.clear();
  node.call("send", paths).get();
  node.call("sync", paths).get();
  // The argument of select is not used; the run asks for a selection and carries no paths. A send
  // whose argument is not a list still starts a run, with an empty path list.
  node.call("select", ft_sides::text("ignored")).get();
  node.call("send", ft_sides::text("not a list")).get();
  EXPECT_EQ(standins_.seen.lines(),
            (std::vector<std::string>{"send_run select=0 mode=0 [/home/a] [/home/b c]",
                                      "send_run select=0 mode=1 [/home/a] [/home/b c]", "send_run select=1 mode=0",
                                      "send_run select=0 mode=0"}));

  // Until the peer has said can_show_send_dialog, a request fails for the caller and nothing goes
  // out. The same call succeeds after that ioctl arrives.
  EXPECT_THAT(vexa_testing::thrown_text([&] { node.call("request", {}).get(); }),
              testing::EndsWith("Error in 'handle_callback'"));
  EXPECT_TRUE(desk_.transport().sent().empty());
  deliver(desk_, ioctl_bytes("can_show_send_dialog"));
  node.call("request", {}).get();
  EXPECT_EQ(desk_.transport().sent(), std::vector<std::string>{ioctl_bytes("show_send_dialog")});

  standins_.seen.clear();
  // The other direction: when the peer asks for the dialog, this side starts the same run as its
  // own select handler does.
  deliver(desk_, ioctl_bytes("show_send_dialog"));
  EXPECT_EQ(standins_.seen.lines(), std::vector<std::string>{"send_run select=1 mode=0"});
}

TEST_F(socket_test, rpc_messages_go_to_the_file_manager) {
  netbuf message = netbuf::from_string("list /home");
  standins_.seen.clear();
  deliver(desk_, ioctl_bytes("rpc", message));
  // The file manager gets the payload alone, without the ioctl's name in front.
  EXPECT_EQ(standins_.seen.lines(), std::vector<std::string>{"rpc list /home"});
}

TEST(socket_commands, without_a_file_manager_an_rpc_is_dropped_and_the_socket_goes_on) {
  installed standins({.file_manager = false});
  ft_sides::side desk(false);
  desk.open();
  deliver(desk, ioctl_bytes("rpc", netbuf::from_string("list /")));
  // A second packet shows that the dropped rpc did not end the reading of packets.
  deliver(desk, ioctl_bytes("zip_on"));
  EXPECT_TRUE(desk.transfer_session().zip_on);
}

// A packet is read as a command only when the dispatcher refused it.
TEST(socket_commands, a_command_is_read_only_after_the_dispatcher_threw) {
  // When the dispatcher takes the packet, zip_on stays false even though the bytes are a valid
  // zip_on command. When it throws, the same bytes are read as a command and set the flag.
  struct Case {
    bool takes;
    bool zip_on;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    installed standins({.dispatcher = true, .dispatch_takes = c.takes});
    ft_sides::side desk(false);
    desk.open();
    const std::string packet = ioctl_bytes("zip_on");
    deliver(desk, packet);
    // The dispatcher sees the packet once and at its full size in both cases, so the command
    // reader gets it second and unshortened.
    EXPECT_EQ(standins.seen.lines(), std::vector<std::string>{"dispatch " + std::to_string(packet.size())});
    EXPECT_EQ(desk.transfer_session().zip_on, c.zip_on);
  }
}

TEST(socket_commands, broken_and_unknown_packets_are_dropped) {
  ft_sides::side desk(false);
  desk.open();
  netbuf unknown_command;
  vexa_packet<std::string>::push(unknown_command, "hello");
  // From nothing at all to well-formed but unusable: a command name nobody knows, an unknown
  // ioctl, permissions without its values, and an audit level carrying two bools in place of a
  // number.
  const std::string inputs[] = {"", "\x01", vexa_testing::raw({'T', 0x05, 0x01}), unknown_command.to_string(),
                                ioctl_bytes("no_such_ioctl"), ioctl_bytes("permissions"),
                                ioctl_bytes("audit_level", bools(true, true))};
  for (const std::string& input : inputs) {
    // A bad packet is not reported through the result: received returns 0 and must not let an
    // exception out. The valid ioctl after the loop proves that the socket still works.
    EXPECT_EQ(desk.socket().received(netbuf::from_string(input)), 0);
  }
  deliver(desk, ioctl_bytes("use_options"));
  EXPECT_TRUE(desk.transfer_session().use_options);
}

TEST(socket_peers, two_linked_sides_learn_each_others_capabilities_and_permissions) {
  installed standins({});
  ft_sides::side desk(false);
  ft_sides::side client(true);
  ASSERT_TRUE(desk.set_setting("filexfer.recv", ft_sides::text("false")));
  desk.open();
  client.open();
  ft_sides::link(desk, client);
  // The host starts each socket before it delivers anything to it.
  desk.transport().hold();
  client.transport().hold();
  desk.start();
  client.start();
  desk.transport().release_held();
  client.transport().release_held();
  for (ft_sides::side* side : {&desk, &client}) {
    ft::transfer_session& session = side->transfer_session();
    EXPECT_TRUE(session.zip_on && session.use_options && session.can_show_send_dialog && session.pre_shutdown &&
                session.has_rpc && session.has_rpc_v2);
  }
  // The desk receives nothing, so the client may not send.
  EXPECT_EQ(state_number(client, "permissions.send"), 0);
  // The desk's setting limits one direction: the client may still receive, because the desk may
  // still send.
  EXPECT_EQ(state_number(client, "permissions.recv"), 1);
  EXPECT_EQ(state_number(desk, "permissions.recv"), 0);
}

TEST(socket_life, stop_clears_the_handlers_stops_the_file_manager_and_cancels_the_runs) {
  installed standins({});
  ft_sides::side desk(false);
  desk.open();
  // The entry gives the stop something to cancel, noted under its key send_1.
  desk.transfer_session().add_transfer(
      vexa::refc_obj<ft::transfer_ifc>(new engine_standins::recording_run(standins.seen, "send_1", true)));
  standins.seen.clear();
  desk.stop();
  // The order is fixed: the file manager stops first, then the runs are cancelled, and the audit
  // object closes last, so it is still open during the cancels.
  EXPECT_EQ(standins.seen.lines(), (std::vector<std::string>{"file_ops stop", "cancel send_1", "audit close"}));
  EXPECT_EQ(vexa_testing::thrown_text([&] { desk.node().call("send", {}).get(); }), "no handler");
  // A second stop must do nothing: the notes stay at three lines, so nothing is stopped, cancelled
  // or closed twice.
  desk.stop();
  EXPECT_EQ(standins.seen.lines().size(), 3u);
}

// A packet that comes after stop would reach a file manager that has
// stopped and a dispatcher whose container has cancelled its runs.
TEST(socket_life, packets_after_stop_reach_neither_the_dispatcher_nor_the_file_manager) {
  // This dispatcher notes a packet before it refuses it, so even a refused packet would leave a
  // line and fail the test.
  installed standins({.dispatcher = true});
  ft_sides::side desk(false);
  desk.open();
  desk.stop();
  standins.seen.clear();
  deliver(desk, ioctl_bytes("rpc", netbuf::from_string("list /")));
  deliver(desk, ioctl_bytes("show_send_dialog"));
  EXPECT_TRUE(standins.seen.lines().empty());
}

TEST(socket_life, counters_follow_the_objects) {
  // The counters are shared by the whole process, so the test compares with the values found at
  // its start, not with 0.
  const int32_t sessions = ft::counters::session;
  const int32_t sockets = ft::counters::socket;
  const int32_t options = ft::counters::options;
  {
    ft_sides::side desk(false);
    desk.open();
    EXPECT_EQ(ft::counters::session, sessions + 1);
    EXPECT_EQ(ft::counters::socket, sockets + 1);
    EXPECT_EQ(ft::counters::options, options + 1);
  }
  EXPECT_EQ(ft::counters::session, sessions);
  EXPECT_EQ(ft::counters::socket, sockets);
  EXPECT_EQ(ft::counters::options, options);
}

TEST(socket_life, no_socket_after_the_session_ended) {
  ft_sides::side desk(false);
  desk.session().release_session();
  // An ended session hands out a null socket, which the caller has to check for. The version calls
  // still work after that.
  EXPECT_EQ(desk.session().create_socket(&desk.transport()), nullptr);
  EXPECT_EQ(desk.session().plugin_version(), 10);
  EXPECT_TRUE(desk.session().remote_version(3));
  EXPECT_EQ(static_cast<filexfer_session&>(desk.session()).remote_plugin_version(), 3);
}

}  // namespace
