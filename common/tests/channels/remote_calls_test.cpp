// Remote calls between the two peers of a session: the peer's callable
// paths ("c"), a forwarded call ("q") and its reply ("r"), the local
// fallback, the refusals, and the calls that a new connect fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/tasks/xapi_fut.h"
#include "common/channels/remote_calls.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/session_program.h"
#include "linked_program.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

using quor_lumvar::session;
using quor_lumvar::session_program_ifc_imp;
using linked_program::side;
using linked_program::text;

constexpr char k_register_remote[] = "2019-06-28 QUORLUMVAR-5343 register remote remote_call callbacks";
constexpr char k_remote_only[] = "2018-06-29 QUORLUMVAR-5071 define remote only remote_call";

// The "c" command the session sends for its callable paths.
std::string announcement(const std::set<std::string>& paths) {
  netbuf packet;
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) vexa_packet<std::string>::push(packet, *path);
  vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(paths.size()));
  vexa_packet<std::string>::push(packet, "c");
  return "remote_call" + packet.to_string();
}

std::string failure_of(const vexa::fut<quorjson::element>& f) {
  f.sync();
  const vexa::exception* e = f.exception();
  return e ? e->description() : std::string("no failure");
}

std::string value_of(const vexa::fut<quorjson::element>& f) {
  f.sync();
  if (const vexa::exception* e = f.exception()) return "failed: " + e->description();
  std::string value;
  quorjson::simplify(&f.get(), value);
  return value;
}

// The reply's record: the call id and whether a value came.
struct reply_record {
  unsigned long long id = 0;
  bool has_value = false;
};
reply_record read_reply(const std::string& command) {
  netbuf packet = netbuf::from_string(command.substr(11));
  std::string kind;
  vexa_packet<std::string>::pop(packet, kind);
  EXPECT_EQ(kind, "r");
  reply_record r;
  vexa_packet<unsigned long long>::pop(packet, r.id);
  r.has_value = !packet.empty();
  return r;
}

class remote_calls_test : public testing::Test {
protected:
  remote_calls_test()
      : desk_(session::SESSION_DESK, "remote_desk_" + std::to_string(++count_), {}),
        client_(session::SESSION_CLIENT, "remote_client_" + std::to_string(count_),
                {{"info.echo", "local.echo"}, {"info.fail", "local.fail"}}) {
    quor_lumvar::reset_remote_call_handler(desk_.program());
    quor_lumvar::reset_remote_call_handler(client_.program());
  }
  // The client tells the desk what it lets the desk call.
  void announce() {
    quor_lumvar::remote_call_received(desk_.program(), announcement(client_.program().remote_call_names()));
  }
  // Carries the desk's "q" to the client and the client's "r" back.
  void relay() {
    quor_lumvar::remote_call_received(client_.program(), desk_.next_sent());
    quor_lumvar::remote_call_received(desk_.program(), client_.next_sent());
  }

  static inline int count_ = 0;
  side desk_;
  side client_;
};

TEST_F(remote_calls_test, a_call_of_an_announced_path_runs_the_peers_local_handler_and_returns_its_result) {
  announce();
  EXPECT_EQ(desk_.state("remote_calls").to_javascript(), "[\"info.echo\",\"info.fail\"]");

  const vexa::fut<quorjson::element> answer = desk_.call("info.echo", "hello");
  relay();
  EXPECT_EQ(value_of(answer), "echo:hello");
  EXPECT_EQ(client_.handler().calls, std::vector<std::string>{"local.echo"});

  const vexa::fut<quorjson::element> refused = desk_.call("info.fail", "x");
  relay();
  EXPECT_EQ(failure_of(refused), "unwrap") << "the peer's failure comes back as a reply without a value";
}

TEST_F(remote_calls_test, without_registering_the_peers_paths_an_announced_path_has_no_handler_here) {
  const vexa_testing::flag_switch register_remote(k_register_remote, false);
  announce();
  EXPECT_EQ(failure_of(desk_.call("info.echo", "hello")), "no handler");
}

TEST_F(remote_calls_test, a_call_for_a_path_the_callee_does_not_list_is_answered_with_the_id_alone) {
  vexa_testing::log_catcher log({client_.program().log_id()});
  quor_lumvar::remote_call_received(desk_.program(), announcement({"info.echo", "unlisted"}));
  const vexa::fut<quorjson::element> answer = desk_.call("unlisted", "x");
  const std::string query = desk_.next_sent();
  quor_lumvar::remote_call_received(client_.program(), query);
  const std::string answered = client_.next_sent();
  const reply_record r = read_reply(answered);
  EXPECT_FALSE(r.has_value);
  quor_lumvar::remote_call_received(desk_.program(), answered);
  EXPECT_EQ(failure_of(answer), "unwrap");
  EXPECT_TRUE(client_.handler().calls.empty());
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
    return line == client_.program().log_id() + "remote_call: remote call " + std::to_string(r.id) + " error";
  }));
}

TEST_F(remote_calls_test, a_new_connect_fails_the_calls_still_waiting_with_clearing) {
  announce();
  const vexa::fut<quorjson::element> waiting = desk_.call("info.echo", "hello");
  desk_.next_sent();
  quor_lumvar::reset_remote_call_handler(desk_.program());
  EXPECT_EQ(failure_of(waiting), "clearing");
}

TEST_F(remote_calls_test, clearing_the_program_fails_the_calls_still_waiting_with_clearing) {
  announce();
  const vexa::fut<quorjson::element> waiting = desk_.call("info.echo", "hello");
  desk_.program().clear();
  EXPECT_EQ(failure_of(waiting), "clearing");
}

// A path the peer did not announce runs the local path it maps to; with
// the remote-only flag that needs an available entry, which every entry
// of the session's list is.
TEST_F(remote_calls_test, a_path_the_peer_did_not_announce_runs_the_mapped_local_handler) {
  const struct Case {
    bool remote_only;
    std::string line;
  } cases[] = {{false, "remote_call: calling local: info.echo"},
               {true, "remote_call: calling local info.echo => local.echo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_only);
    const vexa_testing::flag_switch remote_only(k_remote_only, c.remote_only);
    vexa_testing::log_catcher log({client_.program().log_id()});
    EXPECT_EQ(value_of(client_.call("info.echo", "here")), "echo:here");
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), client_.program().log_id() + c.line), 1);
  }
}

// A path listed with no local path of its own names itself: the forwarder
// holds it, so running it locally would come back to the forwarder.
TEST_F(remote_calls_test, a_path_that_maps_to_itself_is_refused_instead_of_calling_round) {
  side own(session::SESSION_CLIENT, "remote_self_" + std::to_string(++count_), {{"self.path", ""}});
  quor_lumvar::reset_remote_call_handler(own.program());
  EXPECT_EQ(failure_of(own.call("self.path", "x")), ":Error in 'handle_callback_ex'");

  netbuf query;
  text("x").push(query);
  vexa_packet<std::string>::push(query, "self.path");
  vexa_packet<unsigned long long>::push(query, 77);
  vexa_packet<std::string>::push(query, "q");
  quor_lumvar::remote_call_received(own.program(), "remote_call" + query.to_string());
  const reply_record r = read_reply(own.next_sent());
  EXPECT_EQ(r.id, 77u);
  EXPECT_FALSE(r.has_value);
}

// Serves "message.async" on a session node and keeps each message it got.
class message_box_double final : public plugin::state_callback_proxy {
public:
  explicit message_box_double(side& owner) {
    const std::string empty;
    m_node = plugin_abi::state_ref(owner.program().state(xapi_in<std::string>::local(), &empty));
    state_callback_add("message.async");
  }
  quorjson::element handle_callback(const std::string&, const quorjson::element& argument) override {
    messages.push_back(argument.to_javascript());
    return {};
  }
  std::vector<std::string> messages;

private:
  ~message_box_double() override = default;
};

// The peer's message box texts come escaped, as the server's do: the box
// renders rich text, and the peer's markup must not load or link anything
// here. Its other members, and calls of other paths, keep their bytes.
TEST_F(remote_calls_test, a_peers_message_box_comes_with_its_texts_escaped) {
  side own(session::SESSION_CLIENT, "remote_box_" + std::to_string(++count_), {{"message.remote", "message.async"}});
  quor_lumvar::reset_remote_call_handler(own.program());
  const vexa_abi::refc_obj<message_box_double> box(new message_box_double(own));

  quorjson::element message;
  message["title"].make_string() = "<b>Title</b>";
  message["text"].make_string() = R"(<img src="http://images.test/x.png"> & <a href='file:///etc/passwd'>look</a>)";
  message["text_tr"].make_string() = "<i>tr</i>";
  message["buttons"].make_string() = "yes|no";
  netbuf query;
  message.push(query);
  vexa_packet<std::string>::push(query, "message.remote");
  vexa_packet<unsigned long long>::push(query, 5);
  vexa_packet<std::string>::push(query, "q");
  quor_lumvar::remote_call_received(own.program(), "remote_call" + query.to_string());

  ASSERT_EQ(box->messages.size(), 1u);
  quorjson::element got;
  quorjson::element::parse_json(got, box->messages[0].data(), static_cast<int32_t>(box->messages[0].size()));
  EXPECT_EQ(got.c_get_value_auto("title", nullptr, std::string()), "&lt;b&gt;Title&lt;/b&gt;");
  EXPECT_EQ(got.c_get_value_auto("text", nullptr, std::string()),
            "&lt;img src=&quot;http://images.test/x.png&quot;&gt; &amp; &lt;a href=&#39;file:///etc/passwd&#39;&gt;"
            "look&lt;/a&gt;");
  EXPECT_EQ(got.c_get_value_auto("text_tr", nullptr, std::string()), "&lt;i&gt;tr&lt;/i&gt;");
  EXPECT_EQ(got.c_get_value_auto("buttons", nullptr, std::string()), "yes|no");
  box->state_callback_clear();

  // Any other path takes the peer's argument as it came.
  announce();
  const vexa::fut<quorjson::element> answer = desk_.call("info.echo", "<b>x</b>");
  relay();
  EXPECT_EQ(value_of(answer), "echo:<b>x</b>");
}

TEST_F(remote_calls_test, an_empty_announcement_empties_the_peers_paths) {
  announce();
  vexa_testing::log_catcher log({desk_.program().log_id()});
  quor_lumvar::remote_call_received(desk_.program(), announcement({}));
  EXPECT_EQ(desk_.state("remote_calls").to_javascript(), "[]");
  EXPECT_FALSE(desk_.program().peer_callable("info.echo"));
  EXPECT_EQ(log.lines, std::vector<std::string>{desk_.program().log_id() + "remote_call: remote calls: "});
}

TEST_F(remote_calls_test, broken_commands_throw_and_unknown_kinds_are_ignored) {
  netbuf unknown;
  vexa_packet<std::string>::push(unknown, "z");
  EXPECT_NO_THROW(quor_lumvar::remote_call_received(desk_.program(), "remote_call" + unknown.to_string()));
  netbuf too_many;
  vexa_packet<unsigned int>::push(too_many, 1000000);
  vexa_packet<std::string>::push(too_many, "c");
  const std::string cases[] = {"remote_call", "remote_call" + too_many.to_string(), "remote_cal"};
  for (const std::string& command : cases) {
    SCOPED_TRACE(command.size());
    EXPECT_THROW(quor_lumvar::remote_call_received(desk_.program(), command), vexa::exception);
  }
  EXPECT_EQ(desk_.state("remote_calls").to_javascript(), "null");
}

}  // namespace
