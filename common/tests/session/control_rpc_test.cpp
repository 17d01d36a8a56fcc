// The control RPC object: its reply checks, and every server call it makes
// against the local grid, which decodes the requests with a codec of its
// own and records them.

#include "common/session/control_rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "grid_process.h"
#include "net_test_support.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

namespace {

using quor::control_rpc;
using vexa::object;
using vexa_testing::thrown_text;

std::string failure_of(const char* name) { return vexa::exception::function(name).description(); }

netbuf packet_of(const std::function<void(netbuf&)>& fill) {
  netbuf packet;
  fill(packet);
  return packet;
}

void push_status(netbuf& packet, long status) { vexa_packet<long>::push(packet, status); }

// The error a check throws, as "code text"; "none" when it returns.
std::string refusal_of(const std::function<void()>& check) {
  try {
    check();
  } catch (const control_rpc::exception& e) {
    return std::to_string(e.code) + " " + e.text;
  }
  return "none";
}

TEST(control_rpc_checks, statuses_and_error_replies) {
  struct Case {
    const char* name;
    netbuf reply;
    bool void_check;
    const char* refusal;
    // What stays in the packet when the check passes.
    int left;
  };
  const Case cases[] = {
      {"value", packet_of([](netbuf& p) {
         vexa_packet<bool>::push(p, true);
         push_status(p, 3);
       }),
       false, "none", 1},
      {"void", packet_of([](netbuf& p) { push_status(p, 2); }), true, "none", 0},
      {"void status for a value", packet_of([](netbuf& p) { push_status(p, 2); }), false, "1 ", 0},
      {"value status for a void call", packet_of([](netbuf& p) { push_status(p, 3); }), true, "1 ", 0},
      {"error with text", packet_of([](netbuf& p) {
         vexa_packet<std::string>::push(p, "wrong user name or password");
         vexa_packet<long>::push(p, 8);
         push_status(p, 1);
       }),
       true, "8 wrong user name or password", 0},
      {"error without text", packet_of([](netbuf& p) {
         vexa_packet<long>::push(p, 14);
         push_status(p, 1);
       }),
       false, "14 ", 0},
      {"error code wider than 32 bits", packet_of([](netbuf& p) {
         vexa_packet<long>::push(p, 0x100000004L);
         push_status(p, 1);
       }),
       true, "4 ", 0},
      {"error without its code", packet_of([](netbuf& p) { push_status(p, 1); }), false, "1 ", 0},
      {"error with a broken text", packet_of([](netbuf& p) {
         p.append("xy", 2);
         vexa_packet<long>::push(p, 5);
         push_status(p, 1);
       }),
       true, "1 ", 0},
      {"unknown status", packet_of([](netbuf& p) { push_status(p, 7); }), false, "1 ", 0},
      {"zero status", packet_of([](netbuf& p) { push_status(p, 0); }), true, "1 ", 0},
      {"negative status", packet_of([](netbuf& p) { push_status(p, -3); }), false, "1 ", 0},
      {"empty reply", netbuf(), true, "1 ", 0},
      {"not a packet", netbuf::from_string("garbage\xff"), false, "1 ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf reply = c.reply;
    EXPECT_EQ(refusal_of([&] {
                if (c.void_check)
                  control_rpc::check_void_reply(reply);
                else
                  control_rpc::check_reply(reply);
              }),
              c.refusal);
    if (std::string(c.refusal) == "none") {
      EXPECT_EQ(reply.size(), c.left);
    }
  }
}

TEST(control_rpc_checks, composite_layouts_refuse_counts_beyond_their_bytes) {
  netbuf list;
  quor::push_string_list(list, {"first", "", "third"});
  netbuf copy = list;
  EXPECT_EQ(quor::pop_string_list(copy), (std::vector<std::string>{"first", "", "third"}));
  EXPECT_TRUE(copy.empty());

  netbuf huge_list;
  vexa_packet<std::string>::push(huge_list, "only one");
  vexa_packet<unsigned int>::push(huge_list, 4000000000u);
  EXPECT_EQ(thrown_text([&] { quor::pop_string_list(huge_list); }), vexa::packet_parse_e);

  netbuf maps;
  vexa_packet<std::string>::push(maps, "plugin");
  vexa::push_string_map(maps, {{"k", "v"}});
  vexa_packet<unsigned int>::push(maps, 3000000000u);
  std::map<std::string, std::map<std::string, std::string>> out;
  EXPECT_EQ(thrown_text([&] { quor::pop_map_of_maps(maps, out); }), vexa::packet_parse_e);
  EXPECT_TRUE(out.empty());
}

TEST(control_rpc_checks, without_a_wrapper_every_call_throws_get) {
  const object<control_rpc> rpc(new control_rpc());
  const std::vector<std::function<void()>> calls = {
      [&] { rpc->ping(); },
      [&] { rpc->peer_version("x"); },
      [&] { rpc->login("user", "password"); },
      [&] { rpc->co_close_session(); },
      [&] { rpc->report_features({}); },
      [&] { rpc->request_code(); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(thrown_text(calls[i]), failure_of("get"));
  }
  EXPECT_EQ(thrown_text([] { quor::get_control_rpc(object<vexa::rptSRMux>()); }), failure_of("get"));
  // A multiplexer that never connected has no wrapper to share.
  const object<vexa::rptSRMux> idle(new vexa::rptSRMux("T "));
  EXPECT_EQ(thrown_text([&] { quor::get_control_rpc(idle)->session_info(); }), failure_of("get"));
}

// The grid of this program: the session functions on "QUORRPC", with
// values and scripted replies that tell every field apart.
const char k_scenario[] = R"({
  "channels": {"QUORRPC": "rpc"},
  "rpc": {
    "answer": "session",
    "new_session": {"code": "555000111", "grid": "G-1", "dbid": "DB-1", "server": 7, "channel_seq": 42},
    "servers": ["a.example:443", "b.example"],
    "plugins": [{"name": "p1", "version": "1"}, {}],
    "session_info": {"k": "v", "empty": ""},
    "resolve_address": "10.0.0.1:443",
    "server_address": "srv.example",
    "functions": {
      "44": {"value": [{"nested": [{"str": "Subject"}, {"str": "<b>html</b>"}, {"str": "plain"}]}]},
      "54": [{"value": [{"nested": [{"bool": true}, {"str": "resume text"}]}]},
             {"value": [{"nested": [{"str": "no bool"}]}]}],
      "61": [{"value": [{"nested": [{"bool": false}, {"str": "attach text"}]}]},
             {"value": [{"nested": [{"str": "no bool"}]}]}],
      "10": [{"value": [{"bool": false}]}, "default"],
      "33": [{"error": 8, "text": "wrong user name or password"}, {"error": 14}, {"status": 7},
             {"hex": "0101"}, {"value": []}, {"hex": ""}, "void"],
      "27": ["default", {"status": 2}, {"value": []}, {"value": [{"uint": 1000000}]}],
      "41": "none"
    }
  }
})";

class no_server_calls : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const object<reply>&) override {}
  void broken() override { broken_.release(); }
  void ping() override {}

  bool wait_broken() { return broken_.try_acquire_for(net_test::generous); }

private:
  std::counting_semaphore<> broken_{0};
};

// One multiplexer connection to the grid, as a session makes it.
class grid_connection {
public:
  explicit grid_connection(const net_test::grid_process& grid)
      : target_("127.0.0.1:" + std::to_string(grid.port())),
        mux_options_(grid.relay_key_mux_options()),
        selector_({{"connect", target_}, {"force", "direct"}, {"noreadopt", "1"}}, last_success_, vexa::qexecutor{},
                  "T "),
        mux(new vexa::rptSRMux("T ")) {}
  ~grid_connection() { mux->disconnect(); }
  grid_connection(const grid_connection&) = delete;
  grid_connection& operator=(const grid_connection&) = delete;

  bool start() {
    return mux->start_and_wait(5, vexa::scheduler_pool(), selector_, object<vexa::rpcWrapperSink>(sink_.get()), false,
                               target_, target_, "", mux_options_);
  }

private:
  const std::string target_;
  const std::string mux_options_;
  std::string last_success_;
  vexa::AutoTransport selector_;

public:
  object<no_server_calls> sink_{new no_server_calls()};
  object<vexa::rptSRMux> mux;
};

class control_rpc_grid : public ::testing::Test {
protected:
  static void SetUpTestSuite() { grid_ = new net_test::grid_process(k_scenario); }
  static void TearDownTestSuite() {
    delete grid_;
    grid_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(grid_->port(), 0) << grid_->errors();
    record_start_ = grid_->record_lines().size();
    connection_ = std::make_unique<grid_connection>(*grid_);
    ASSERT_TRUE(connection_->start());
    rpc = quor::get_control_rpc(connection_->mux);
  }
  void TearDown() override {
    rpc = object<control_rpc>();
    connection_.reset();
  }

  // "code name args" of each server call the grid recorded since the test
  // began, waiting a generous while until there are count of them.
  std::vector<std::string> recorded_calls(size_t count) {
    static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "rpc_call":
        print(e.get("function"), e.get("name"), json.dumps(e.get("args"), separators=(",", ":")))
)";
    std::vector<std::string> calls;
    const auto until = std::chrono::steady_clock::now() + net_test::generous;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> lines = grid_->record_lines();
      lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(record_start_, lines.size())));
      calls = vexa_testing::python_lines(script, lines);
      if (calls.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return calls;
  }

  static net_test::grid_process* grid_;
  size_t record_start_ = 0;
  std::unique_ptr<grid_connection> connection_;
  object<control_rpc> rpc;
  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_{home_.file("user"), home_.file("machine")};
};

net_test::grid_process* control_rpc_grid::grid_ = nullptr;

TEST_F(control_rpc_grid, every_call_carries_its_code_and_arguments_in_order) {
  struct Case {
    std::function<void(control_rpc&)> call;
    const char* recorded;
  };
  const Case cases[] = {
      {[](control_rpc& r) { r.peer_version("4.1 build 7"); }, R"(16 peer_version ["4.1 build 7"])"},
      {[](control_rpc& r) { r.language("de"); }, R"(18 language ["de"])"},
      {[](control_rpc& r) { r.desk_stop(); }, "22 desk_stop []"},
      {[](control_rpc& r) { r.open_session_channel(); }, "23 open_session_channel []"},
      {[](control_rpc& r) { r.proxy_notification("CODE=1+2&x"); }, R"(24 proxy_notification ["CODE=1+2&x"])"},
      {[](control_rpc& r) { r.instant_app_ports(7615, true, false); },
       "25 instant_app_ports [0,7615,true,false]"},
      {[](control_rpc& r) { r.login("user", "secret"); }, R"(33 login ["user","secret"])"},
      {[](control_rpc& r) { r.customization("custom"); }, R"(38 customization ["custom"])"},
      {[](control_rpc& r) { r.web_login("web-token"); }, R"(39 web_login ["web-token"])"},
      {[](control_rpc& r) { r.network_interfaces({"10.0.0.2", "192.168.1.9"}); },
       R"(42 network_interfaces [["10.0.0.2","192.168.1.9"]])"},
      {[](control_rpc& r) { r.hardware_addresses({}); }, "43 hardware_addresses [[]]"},
      {[](control_rpc& r) { r.email_template(""); }, "44 email_template []"},
      {[](control_rpc& r) { r.email_template("invite"); }, R"(44 email_template ["invite"])"},
      {[](control_rpc& r) { r.session_info(); }, "49 session_info []"},
      {[](control_rpc& r) { r.request_code(); }, "56 request_code []"},
      {[](control_rpc& r) { r.request_code_resume("S-1"); }, R"(50 request_code_resume ["S-1"])"},
      {[](control_rpc& r) { r.resolve_session("555000111", "", ""); },
       R"(51 resolve_session ["555000111","",""])"},
      {[](control_rpc& r) { r.transfer_status(std::nullopt); }, "54 transfer_status [false]"},
      {[](control_rpc& r) { r.transfer_status(-2); }, "54 transfer_status [-2,false]"},
      {[](control_rpc& r) { r.resume_session(43, "DPK-1", "S-1"); },
       R"(55 resume_session [43,"DPK-1","S-1"])"},
      {[](control_rpc& r) { r.server_address("S-1", "K-1"); }, R"(57 server_address ["","S-1","K-1"])"},
      {[](control_rpc& r) { r.features_text("a,b"); }, R"(58 features_text ["a,b"])"},
      {[](control_rpc& r) { r.report_features({"zeta", "alpha"}); }, R"(59 report_features [["alpha","zeta"]])"},
      {[](control_rpc& r) { r.desk_hello(); }, "60 desk_hello []"},
      {[](control_rpc& r) { r.transfer_action(std::nullopt); }, "61 transfer_action []"},
      {[](control_rpc& r) { r.transfer_action(5); }, "61 transfer_action [5]"},
      {[](control_rpc& r) { r.invite_login("invite-token"); }, R"(62 invite_login ["invite-token"])"},
      {[](control_rpc& r) { r.invitation_answer(true, "op-7"); }, R"(63 invitation_answer [true,"op-7"])"},
      {[](control_rpc& r) { r.server_get(); }, "27 server_get []"},
      {[](control_rpc& r) { r.query_plugins(); }, "29 query_plugins []"},
      {[](control_rpc& r) { r.results_posted(); }, "10 flush_session_data []"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].recorded);
    // Some scripted replies are refusals; the request is what counts here.
    try {
      cases[i].call(*rpc);
    } catch (const control_rpc::exception&) {
    } catch (const vexa::exception&) {
    }
  }
  const std::vector<std::string> calls = recorded_calls(std::size(cases));
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(calls[i], cases[i].recorded);
}

TEST_F(control_rpc_grid, values_are_read_field_by_field) {
  EXPECT_EQ(rpc->server_get(), (std::vector<std::string>{"a.example:443", "b.example"}));
  const std::vector<std::map<std::string, std::string>> plugins = rpc->query_plugins();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0], (std::map<std::string, std::string>{{"name", "p1"}, {"version", "1"}}));
  EXPECT_TRUE(plugins[1].empty());
  EXPECT_EQ(rpc->session_info(), (std::map<std::string, std::string>{{"empty", ""}, {"k", "v"}}));

  const control_rpc::email_template_texts texts = rpc->email_template("x");
  EXPECT_EQ(texts.subject, "Subject");
  EXPECT_EQ(texts.html_body, "<b>html</b>");
  EXPECT_EQ(texts.plain_body, "plain");

  const control_rpc::transfer_reply status = rpc->transfer_status(1);
  EXPECT_EQ(status.text, "resume text");
  EXPECT_EQ(status.published, std::optional<bool>(true));
  const control_rpc::transfer_reply without_bool = rpc->transfer_status(1);
  EXPECT_EQ(without_bool.text, "no bool");
  EXPECT_FALSE(without_bool.published.has_value());
  const control_rpc::transfer_reply action = rpc->transfer_action(std::nullopt);
  EXPECT_EQ(action.text, "attach text");
  EXPECT_EQ(action.published, std::optional<bool>(false));
  // The attach template's flag is not optional.
  EXPECT_EQ(thrown_text([&] { rpc->transfer_action(std::nullopt); }), vexa::packet_parse_e);

  EXPECT_FALSE(rpc->results_posted());
  EXPECT_TRUE(rpc->results_posted());
}

TEST_F(control_rpc_grid, code_requests_and_resolutions_read_the_session_fields) {
  // The grid numbers its sessions: "sid-N", "key-N", "desk-key-N".
  const control_rpc::code_reply fresh = rpc->request_code();
  const std::string number = fresh.sid.substr(4);
  EXPECT_EQ(fresh.sid, "sid-" + number);
  EXPECT_EQ(fresh.key, "key-" + number);
  EXPECT_EQ(fresh.desk_private_key, "desk-key-" + number);
  EXPECT_EQ(fresh.grid, "G-1");
  EXPECT_EQ(fresh.channel_seq, 42u);
  EXPECT_EQ(fresh.server_number, std::optional<int32_t>(7));
  EXPECT_EQ(fresh.dbid, "DB-1");
  EXPECT_FALSE(fresh.code.empty());

  const control_rpc::resolution found = rpc->resolve_session(fresh.code, "", "");
  EXPECT_EQ(found.sid, fresh.sid);
  EXPECT_EQ(found.key, fresh.key);
  EXPECT_EQ(found.channel_seq, 42u);
  EXPECT_EQ(found.server_address, "10.0.0.1:443");
  EXPECT_EQ(rpc->resolve_session("", fresh.sid, fresh.key).sid, fresh.sid);
  EXPECT_EQ(rpc->server_address(fresh.sid, fresh.key), "srv.example");

  // The desk restarted the session: the same one with the next sequence.
  const control_rpc::code_reply resumed = rpc->request_code_resume(fresh.sid);
  EXPECT_EQ(resumed.sid, fresh.sid);
  EXPECT_EQ(resumed.code, fresh.code);
  EXPECT_EQ(resumed.channel_seq, 43u);
  EXPECT_NO_THROW(rpc->resume_session(resumed.channel_seq, fresh.desk_private_key, fresh.sid));
  EXPECT_EQ(refusal_of([&] { rpc->resume_session(1, "another key", fresh.sid); }), "4 no such session");
  EXPECT_EQ(refusal_of([&] { rpc->resolve_session("000", "", ""); }), "4 no such session");
}

TEST_F(control_rpc_grid, a_code_reply_without_server_number_and_dbid_is_complete) {
  connection_.reset();
  // The other grid has keys of its own, which the first one's saved keys
  // would refuse.
  const vexa_testing::temp_folder home;
  const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
  const char scenario[] = R"({"channels": {"QUORRPC": "rpc"},
    "rpc": {"answer": "session", "new_session": {"server": null, "channel_seq": 9}}})";
  const net_test::grid_process own(scenario);
  ASSERT_NE(own.port(), 0) << own.errors();
  grid_connection link(own);
  ASSERT_TRUE(link.start());
  const control_rpc::code_reply reply = quor::get_control_rpc(link.mux)->request_code();
  EXPECT_EQ(reply.sid, "sid-0");
  EXPECT_EQ(reply.channel_seq, 9u);
  EXPECT_FALSE(reply.server_number.has_value());
  EXPECT_EQ(reply.dbid, "");
}

TEST_F(control_rpc_grid, refusals_and_broken_replies) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* refusal;
    const char* failure;
  };
  const Case cases[] = {
      {"refused login", [&] { rpc->login("u", "p"); }, "8 wrong user name or password", ""},
      {"refusal without a text", [&] { rpc->login("u", "p"); }, "14 ", ""},
      {"unknown status", [&] { rpc->login("u", "p"); }, "1 ", ""},
      {"error reply cut before its code", [&] { rpc->login("u", "p"); }, "1 ", ""},
      {"value status on a void call", [&] { rpc->login("u", "p"); }, "1 ", ""},
      {"empty reply", [&] { rpc->login("u", "p"); }, "1 ", ""},
      {"accepted login", [&] { rpc->login("u", "p"); }, "none", ""},
      {"value call", [&] { rpc->server_get(); }, "none", ""},
      {"void status on a value call", [&] { rpc->server_get(); }, "1 ", ""},
      {"value missing", [&] { rpc->server_get(); }, "none", vexa::packet_parse_e},
      {"list longer than its bytes", [&] { rpc->server_get(); }, "none", vexa::packet_parse_e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    EXPECT_EQ(refusal_of([&] { failure = vexa_testing::thrown_text_or_none(c.call); }), c.refusal);
    if (*c.failure) {
      EXPECT_EQ(failure, c.failure);
    }
  }
}

TEST_F(control_rpc_grid, the_last_handle_going_away_ends_the_server_rpc) {
  object<control_rpc> copy = rpc;
  rpc = object<control_rpc>();
  // Another handle still uses the channel.
  EXPECT_NO_THROW(copy->results_posted());
  ASSERT_TRUE(connection_->mux->get_rpc());
  copy = object<control_rpc>();
  EXPECT_TRUE(connection_->sink_->wait_broken());
  EXPECT_FALSE(connection_->mux->get_rpc());
}

TEST_F(control_rpc_grid, a_call_cancelled_by_the_wrapper_throws_its_text) {
  // The grid never answers 41; the call ends when the connection does.
  std::string failure;
  std::thread caller([&] { failure = vexa_testing::thrown_text_or_none([&] { rpc->co_close_session(); }); });
  const std::vector<std::string> calls = recorded_calls(1);
  connection_->mux->disconnect();
  caller.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "41 close_session []");
  EXPECT_EQ(failure, "cleared");
}

}  // namespace
