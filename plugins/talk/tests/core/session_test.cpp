/*
 * Runs sessions made by talk::create_session in a test host and checks what shows outside them:
 * the "talk" state node, log lines, the talk counters and named host callbacks. Tests go through
 * talk_side, which sets up the manager and the plug-in; the last one builds a bare session program
 * and calls the factory itself. The counters are shared by the whole process, so session, option,
 * watcher and socket counts are compared with values read beforehand. Effects that may arrive late
 * are polled for with two_sides::eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "talk/counters.h"
#include "talk/talk_session.h"
#include "talk_fakes.h"
#include "testing/log_catcher.h"
#include "two_sides.h"

// The talk plug-in's object of one session: the agreement with the peer,
// the connection watcher, the talk socket and the session's end.

namespace {

// Counts the calls of a named callback of the host.
class counting_callback final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    // fetch_sub returns the count before the decrement, so 1 means that the last reference has
    // just gone.
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    ++calls;
    // Sticky: one call with data keeps it true, so a later call with null can't hide it.
    with_data = with_data || data != nullptr;
    return 0;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> with_data{false};

private:
  // Private, so that the object can't live on the stack and ends only through release().
  ~counting_callback() = default;
  std::atomic<int32_t> refs_{0};
};

// A host callback registered for the life of the object.
class host_callback {
public:
  explicit host_callback(std::string name) : name_(std::move(name)) {
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &name_, callback_.raw(), true);
  }
  ~host_callback() {
    // Runs while name_ and callback_ still exist, since members are destroyed after the
    // destructor's body; name and callback must be the pair that was registered.
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &name_, callback_.raw(), false);
  }
  counting_callback& operator*() { return *callback_.raw(); }

private:
  const std::string name_;
  const vexa_abi::refc_obj<counting_callback> callback_{new counting_callback};
};

struct talk_side {
  talk_side() {
    // Installs the process's manager on the first call and merely returns it later, so it is in
    // place before the plug-in is added.
    talk_fakes::manager();
    side.add("talk", talk::create_session);
  }
  plugin_abi::session_plugin_ifc& session() { return side.plugin("talk"); }
  two_sides::side side{false};
};

TEST(talk_session, records_every_peer_version_and_accepts_1_to_10) {
  struct Case {
    int32_t version;
    bool accepted;
  };
  // Both edges are covered from each side: 0 and 1 below, 10 and 11 above.
  const Case cases[] = {{-1, false}, {0, false}, {1, true}, {9, true}, {10, true}, {11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    talk_side talk;
    vexa_testing::log_catcher log({"Talk plugin: remote ver"});
    EXPECT_EQ(talk.session().plugin_version(), 10);
    EXPECT_EQ(talk.session().remote_version(c.version), c.accepted);
    // A refused version is recorded too: after 11 the node still reads 11.
    EXPECT_EQ(talk.side.node("talk").get("remote_version").to_javascript(), std::to_string(c.version));
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"Talk plugin: remote ver: " + std::to_string(c.version)});
  }
}

TEST(talk_session, the_connection_status_tells_the_call_control_up_or_down) {
  struct Case {
    const char* name;
    const char* status;  // JSON, or null for a missing value
    const char* action;
  };
  const Case cases[] = {
      {"up", R"("up")", "connection_up"},
      {"down", R"("down")", "connection_down"},
      {"empty", R"("")", "connection_down"},
      {"missing", nullptr, "connection_down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talk_side talk;
    vexa_testing::log_catcher log({"Talk plugin: talk options"});
    // Another value first, so that the one under test is a change.
    plugin::state_set(talk.side.root(), "connection.status", talk_fakes::json(R"("before")"));
    // Waiting for the line of "before" keeps the two changes apart, so the second line can only
    // come from the value under test.
    ASSERT_TRUE(two_sides::eventually([&] { return log.snapshot().size() == 1; }));
    // A null status is set as a default-constructed element, which must count as down, just as the
    // empty string does.
    plugin::state_set(talk.side.root(), "connection.status",
                      c.status ? talk_fakes::json(c.status) : quorjson::element());
    const std::string expected = std::string("Talk plugin: talk options {\"action\":\"") + c.action + "\"}";
    ASSERT_TRUE(two_sides::eventually([&] { return log.snapshot().size() == 2; }));
    EXPECT_EQ(log.snapshot().back(), expected);
  }
}

TEST(talk_session, the_talk_socket_sends_nothing_and_drops_what_it_receives) {
  talk_side talk;
  const int32_t sockets = talk::counters::socket;
  plugin_abi::socket_sink* socket = talk.side.open_socket("talk", 10);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(talk::counters::socket, sockets + 1);
  vexa_testing::log_catcher log({"talk_socket: "});
  talk.side.start("talk");
  netbuf data = netbuf::from_string("from the peer");
  EXPECT_EQ(socket->received(data.get_ptr()), 0);
  talk.side.stop("talk");
  // The whole list is compared, so a "talk_socket: " line from received() or stop() would fail the
  // test too.
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"talk_socket: start"});
  EXPECT_EQ(talk.side.transport("talk").count(), 0u);
}

TEST(talk_session, its_end_unregisters_fires_plugin_release_once_and_a_second_end_does_nothing) {
  // The baselines are read before talk_side exists, because its constructor already raises these
  // counters.
  const int32_t sessions = talk::counters::session;
  const int32_t options = talk::counters::options;
  const int32_t watchers = talk::counters::handle_connection;
  {
    talk_side talk;
    EXPECT_EQ(talk::counters::session, sessions + 1);
    EXPECT_EQ(talk::counters::options, options + 2) << "the call control and the media handler proxy";
    EXPECT_EQ(talk::counters::handle_connection, watchers + 1);
    // Registered before the first release_session(), or the one expected call would be missed.
    host_callback released(talk.side.path() + ".talk.plugin_release");
    talk.session().release_session();
    talk.session().release_session();
    EXPECT_EQ((*released).calls, 1);
    EXPECT_FALSE((*released).with_data) << "the callback's value is null";
    // Its handlers are gone from the "talk" node.
    const vexa::fut<quorjson::element> call = talk.side.root().call("talk.handler", talk_fakes::json("{}"), false);
    // With the handler gone the call must still complete, but with an exception instead of an
    // answer.
    ASSERT_TRUE(call.wait(30000, true));
    EXPECT_NE(call.exception(), nullptr);
    // The host's end of the plug-in, once more, finds nothing to do.
    talk.side.end_plugins();
  }
  // The counters may come down only some time after the scope has closed, so they are polled
  // rather than read once.
  EXPECT_TRUE(two_sides::eventually([&] {
    return talk::counters::session == sessions && talk::counters::options == options &&
           talk::counters::handle_connection == watchers;
  }));
  // Compared with zero, not a baseline: no counted handler may be left in the whole process.
  EXPECT_EQ(talk::counters::handler, 0);
}

TEST(talk_session, a_session_at_the_root_of_the_tree_fires_plugin_release_without_a_leading_dot) {
  talk_fakes::manager();
  two_sides::start_host();
  const vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp> program(
      new quor_lumvar::session_program_ifc_imp(nullptr, "", false));
  // Elsewhere the name is the side's path plus ".talk.plugin_release"; with no path in front, the
  // dot must go as well.
  host_callback released("talk.plugin_release");
  // Declared after program, so the session's reference is dropped before the program's.
  const vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> session(talk::create_session(program.raw()));
  session->release_session();
  EXPECT_EQ((*released).calls, 1);
  program->clear();
}

}  // namespace
