#include "common/webapi/webapi2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_outcome.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "grid_process.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using quorjson::element;
using vexa::webapi2::i_client;
using vexa::webapi2::string_map;

constexpr const char* k_agent_fix = "2018-07-01 LIB-920 webapi2 client send agent";

// What a sink hears, one line per event.
class recording_sink final : public vexa::webapi2::i_sink {
 public:
  void connected() override { add("connected"); }
  void connected_options(const string_map& options) override {
    add("connected_options" + std::string(options.count("info::transport") ? " with transport" : ""));
  }
  void closed(const vexa::exception& reason) override { add("closed " + reason.description()); }
  void session_token_changed(const std::string& token) override { add("token " + token); }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  bool wait_for(const std::string& event) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const std::string& e : events_)
        if (e == event) return true;
      return false;
    });
  }

 private:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The grid's record as json objects, those of one event only (the json
// here has no booleans: they come as 1 and 0).
std::vector<element> records(const net_test::grid_process& grid, const std::string& event) {
  static const char script[] = R"(
import json, sys
def plain(v):
    if isinstance(v, bool): return int(v)
    if isinstance(v, float): return int(v)
    if isinstance(v, list): return [plain(x) for x in v]
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    return v
event = sys.stdin.readline().strip()
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == event:
        print(json.dumps(plain(e)))
)";
  std::vector<std::string> input = grid.record_lines();
  input.insert(input.begin(), event);
  std::vector<element> found;
  for (const std::string& line : vexa_testing::python_lines(script, input)) found.push_back(parsed(line));
  return found;
}

std::string text_at(const element& e, const std::string& path) {
  const element* found = e.c_get(path);
  return found ? found->to_javascript() : "(none)";
}

// Each test has its own configuration store (the transport keeps the
// grid's settings there) and its own grid.
class webapi2 : public ::testing::Test {
 protected:
  // A new grid has keys of its own, so it comes with a new store.
  void start_grid(const std::string& scenario) {
    grid_.reset();
    roots_.reset();
    home_ = std::make_unique<vexa_testing::temp_folder>();
    roots_ = std::make_unique<vexa_testing::config_roots>(home_->file("user"), home_->file("machine"));
    grid_ = std::make_unique<net_test::grid_process>(scenario);
    ASSERT_NE(grid_->port(), 0) << grid_->errors();
  }

  string_map options(string_map extra = {}) const {
    string_map o{{"connect", "127.0.0.1:" + std::to_string(grid_->port())},
                 {"force", "direct"},
                 {"product", "Quor Lumvar"},
                 {"noping", ""},
                 {"key_cs", grid_->relay_key()}};
    for (const auto& [key, value] : extra) o[key] = value;
    return o;
  }

  vexa::refc_obj<i_client> client(string_map extra = {}) {
    return vexa::webapi2::create(options(extra), vexa::refc_obj<vexa::webapi2::i_sink>(sink_.raw()));
  }

  // The requests the grid took in: "<method> hs=<token>" per request.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const element& r : records(*grid_, "webapi_request"))
      lines.push_back(r.c_get_value_auto("method", nullptr, std::string()) + " hs=" + text_at(r, "hs"));
    return lines;
  }

  std::unique_ptr<vexa_testing::temp_folder> home_;
  std::unique_ptr<vexa_testing::config_roots> roots_;
  std::unique_ptr<net_test::grid_process> grid_;
  vexa::refc_obj<recording_sink> sink_{new recording_sink};
};

const std::string k_ok_echo = R"({"data":{},"result":{"code":"OK"}})";

TEST_F(webapi2, the_first_call_starts_the_one_connection_and_calls_made_meanwhile_follow_in_order) {
  start_grid("{}");
  vexa::refc_obj<i_client> api = client();
  std::vector<vexa::fut<element>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(api->call("utils/echo/1", parsed("{\"n\":" + std::to_string(i) + "}")));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(outcome(calls[i]), "{\"data\":{\"n\":" + std::to_string(i) + "},\"result\":{\"code\":\"OK\"}}");
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  const std::vector<element> seen = records(*grid_, "webapi_request");
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(text_at(seen[i], "id"), std::to_string(i + 1));
  // Requests built before the connection carry no headers; the first one
  // built after it carries the (empty) header map.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(text_at(seen[i], "headers"), "null");
  EXPECT_EQ(text_at(seen[5], "headers"), "{}");
  EXPECT_EQ(records(*grid_, "rq_request").size(), 1u);
  EXPECT_TRUE(sink_->wait_for("connected_options with transport"));
  for (const std::string& e : sink_->events()) EXPECT_EQ(e.rfind("closed", 0), std::string::npos) << e;
}

TEST_F(webapi2, login_logout_and_an_invalid_session_set_and_drop_the_token_that_the_requests_carry) {
  // The third echo hands out a token the grid does not know, so the grid
  // answers the fourth as an invalid session.
  start_grid(R"({"webapi": {"replies": {"utils/echo/1": [{"normal": true}, {"normal": true},
      {"result": {"result": {"hs": "renewed"}}}, {"normal": true}]}}})");
  vexa::refc_obj<i_client> api = client();
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  const std::string login = outcome(api->call("utils/login/1", parsed(R"({"username":"u","password":"p"})")));
  const element answer = parsed(login);
  const std::string token = answer.c_get_value_auto("data.sid", nullptr, std::string());
  ASSERT_FALSE(token.empty()) << login;
  EXPECT_EQ(api->get_session_token(), token);
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), R"({"result":{"hs":"renewed"}})");
  EXPECT_EQ(api->get_session_token(), "renewed");
  EXPECT_EQ(
      parsed(outcome(api->call("utils/echo/1", parsed("{}")))).c_get_value_auto("result.errors._", nullptr, std::string()),
      "/webapi/invalid-session");
  EXPECT_EQ(api->get_session_token(), "");
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  const std::string quoted = "\"" + token + "\"";
  EXPECT_EQ(requests(), (std::vector<std::string>{"utils/echo/1 hs=null", "utils/login/1 hs=null",
                                                  "utils/echo/1 hs=" + quoted, "utils/echo/1 hs=" + quoted,
                                                  "utils/echo/1 hs=\"renewed\"", "utils/echo/1 hs=null"}));
  EXPECT_EQ(sink_->events().size(), 4u);
  EXPECT_TRUE(sink_->wait_for("token " + token));
  EXPECT_TRUE(sink_->wait_for("token renewed"));
  EXPECT_TRUE(sink_->wait_for("token "));

  // A logout drops the token the grid gave.
  outcome(api->call("utils/login/1", parsed(R"({"username":"u","password":"p"})")));
  EXPECT_NE(api->get_session_token(), "");
  EXPECT_EQ(outcome(api->call("utils/logout/1", parsed("{}"))), R"({"result":{"code":"OK"}})");
  EXPECT_EQ(api->get_session_token(), "");
}

// The token rules of a reply: which results change the token, and to what.
TEST(webapi2_token_rules, a_reply_changes_the_token_as_its_method_and_result_say) {
  struct row {
    const char* method;
    const char* result;
    bool changed;
    const char* token;  // null: none
  };
  const row rows[] = {
      {"utils/login/1", R"({"data":{"sid":"s1"}})", true, "s1"},
      {"utils/login/1", R"({"data":{"sid":""}})", true, nullptr},
      {"utils/login/1", R"({"data":{"sid":5}})", true, nullptr},
      {"utils/login/1", R"({"result":{"hs":"h"}})", false, nullptr},
      {"utils/login/1", R"({"result":{"errors":{"_":"/webapi/invalid-session"}}})", false, nullptr},
      {"utils/logout/1", R"({"result":{"code":"OK"}})", true, nullptr},
      {"utils/logout/1", "null", true, nullptr},
      {"utils/logout/1", R"({"result":{"hs":"h2"}})", true, "h2"},
      {"utils/echo/1", R"({"result":{"code":"OK"}})", false, nullptr},
      {"utils/echo/1", R"({"result":{"hs":"h3"}})", true, "h3"},
      {"utils/echo/1", R"({"result":{"hs":7}})", true, nullptr},
      {"utils/echo/1", R"({"result":{"hs":"h4","errors":{"_":"/webapi/invalid-session"}}})", true, "h4"},
      {"utils/echo/1", R"({"result":{"errors":{"_":"/webapi/invalid-session"}}})", true, nullptr},
      {"utils/echo/1", R"({"result":{"errors":{"_":"/webapi/other"}}})", false, nullptr},
      {"utils/echo/1", R"("not an object")", false, nullptr},
      {"utils/echo/1", R"([1,2])", false, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.result);
    bool changed = !r.changed;
    std::optional<std::string> token("stale");
    vexa::webapi2::process_return_data(parsed(r.result), r.method, changed, token);
    EXPECT_EQ(changed, r.changed);
    EXPECT_EQ(token.has_value(), r.token != nullptr);
    if (r.token && token) {
      EXPECT_EQ(*token, r.token);
    }
  }
  string_map headers{{"hs", "old"}, {"x", "1"}};
  const std::string fresh = "new";
  vexa::webapi2::process_return_data_hs(headers, &fresh);
  EXPECT_EQ(headers, (string_map{{"hs", "new"}, {"x", "1"}}));
  vexa::webapi2::process_return_data_hs(headers, nullptr);
  EXPECT_EQ(headers, (string_map{{"x", "1"}}));
}

TEST_F(webapi2, the_connection_echo_goes_first_only_with_a_token_and_never_with_noping) {
  struct row {
    const char* name;
    bool token;
    bool noping;
    std::vector<std::string> expected;
  };
  const std::vector<row> rows = {
      {"token and ping", true, false, {"utils/echo/1 hs=\"t0\"", "utils/server/query/1 hs=\"t0\""}},
      {"no token", false, false, {"utils/server/query/1 hs=null"}},
      {"token and noping", true, true, {"utils/server/query/1 hs=\"t0\""}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start_grid("{}");
    string_map o = options();
    if (!r.noping) o.erase("noping");
    vexa::refc_obj<i_client> api = vexa::webapi2::create(o, vexa::refc_obj<vexa::webapi2::i_sink>(sink_.raw()));
    if (r.token) api->set_headers({{"hs", "t0"}});
    EXPECT_NE(outcome(api->call("utils/server/query/1", parsed(R"({"method":"x"})"))), "pending");
    if (r.token && !r.noping) {
      // The echo is answered too (the grid does not know t0).
      for (int i = 0; i < 3000 && records(*grid_, "webapi_reply").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(requests(), r.expected);
    const std::vector<element> seen = records(*grid_, "webapi_request");
    if (r.token && !r.noping) {
      EXPECT_EQ(text_at(seen.at(0), "args"), "null");
    }
    api->stop();
  }
}

TEST_F(webapi2, the_agent_text_goes_once_with_the_first_headers_while_its_flag_is_on) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "flag on" : "flag off");
    vexa_testing::flag_switch fix(k_agent_fix, on);
    vexa::webapi2::g_agent = "QuorTest/1.2";
    start_grid("{}");
    vexa::refc_obj<i_client> api = client();
    outcome(api->call("utils/echo/1", parsed("{}")));
    outcome(api->call("utils/login/1", parsed(R"({"username":"u","password":"p"})")));
    outcome(api->call("utils/echo/1", parsed("{}")));
    vexa::webapi2::g_agent = nullptr;
    const std::vector<element> seen = records(*grid_, "webapi_request");
    ASSERT_EQ(seen.size(), 3u);
    // The first request was built before the connection: no header part.
    EXPECT_EQ(text_at(seen[0], "headers"), "null");
    EXPECT_EQ(text_at(seen[1], "agent"), on ? "\"QuorTest/1.2\"" : "null");
    EXPECT_EQ(text_at(seen[1], "headers"), "{}");
    // After the login the headers go again, without the agent.
    EXPECT_EQ(text_at(seen[2], "agent"), "null");
    EXPECT_NE(text_at(seen[2], "headers"), "null");
  }
}

TEST_F(webapi2, cannot_connect_closes_a_client_for_good_while_a_proxy_builds_a_new_connection) {
  // The first connection is refused at its handshake, the second one serves.
  start_grid(R"({"connections": [{"status": 503, "reason": "Busy"}, {}]})");
  vexa::refc_obj<i_client> api = client();
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), "failed: cannot connect");
  EXPECT_TRUE(sink_->wait_for("closed cannot connect"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { api->call("utils/echo/1", parsed("{}")); }), ":Error in 'call_int'");

  start_grid(R"({"connections": [{"status": 503, "reason": "Busy"}, {}]})");
  vexa::refc_obj<i_client> proxy = vexa::webapi2::create(options(), vexa::refc_obj<vexa::webapi2::i_sink>());
  EXPECT_EQ(outcome(proxy->call("utils/echo/1", parsed("{}"))), "failed: cannot connect");
  EXPECT_EQ(outcome(proxy->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(outcome(proxy->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(records(*grid_, "rq_request").size(), 2u);
}

TEST_F(webapi2, a_proxy_keeps_its_token_across_a_new_connection) {
  start_grid(R"({"webapi": {"replies": {"utils/echo/1": [{"normal": true}, {"drop": true}, {"normal": true}]}}})");
  vexa::refc_obj<i_client> proxy = vexa::webapi2::create(options(), vexa::refc_obj<vexa::webapi2::i_sink>());
  EXPECT_EQ(proxy->get_session_token(), "");
  const element login = parsed(outcome(proxy->call("utils/login/1", parsed(R"({"username":"u","password":"p"})"))));
  const std::string token = login.c_get_value_auto("data.sid", nullptr, std::string());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(outcome(proxy->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(outcome(proxy->call("utils/echo/1", parsed("{}"))), "failed: broken");
  // The next call builds a new client and connection that start with the token.
  EXPECT_EQ(outcome(proxy->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(proxy->get_session_token(), token);
  const std::vector<std::string> seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], "utils/echo/1 hs=\"" + token + "\"");
}

TEST_F(webapi2, broken_replies_fail_their_own_call_or_are_ignored_and_a_bogus_length_breaks_the_link) {
  start_grid(R"({"webapi": {"replies": {
      "utils/echo/1": [{"empty": true}, {"unknown_id": {"stray": 1}}, {"result": "not an object"}, {"normal": true}],
      "utils/logout/1": [{"bogus_length": 16777217}]}}})");
  vexa::refc_obj<i_client> api = client();
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), "failed: :");
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), "\"not an object\"");
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  EXPECT_EQ(outcome(api->call("utils/logout/1", parsed("{}"))), "failed: broken");
  EXPECT_TRUE(sink_->wait_for("closed broken"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { api->call("utils/echo/1", parsed("{}")); }), ":Error in 'call_int'");
}

TEST_F(webapi2, a_break_under_the_reconnect_queue_is_invisible_to_the_caller) {
  // The grid drops the connection under the queue twice; the multiplexer
  // session behind the queue stays.
  start_grid(R"({"rq": {"server": "127.0.0.2", "requests": [{"drop_after_received_packets": 12},
      {"drop_after_sent_packets": 6}, {}]}})");
  vexa::refc_obj<i_client> api = client();
  std::vector<vexa::fut<element>> calls;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i)
      calls.push_back(api->call("utils/echo/1", parsed("{\"n\":" + std::to_string(round * 5 + i) + "}")));
    for (size_t i = calls.size() - 5; i < calls.size(); ++i)
      EXPECT_EQ(outcome(calls[i]), "{\"data\":{\"n\":" + std::to_string(i) + "},\"result\":{\"code\":\"OK\"}}");
  }
  EXPECT_GE(records(*grid_, "rq_request").size(), 3u);
  EXPECT_EQ(records(*grid_, "webapi_request").size(), 20u);
  for (const std::string& e : sink_->events()) EXPECT_EQ(e.rfind("closed", 0), std::string::npos) << e;
}

TEST_F(webapi2, the_service_reconnect_asks_for_the_api_service_unless_switched_off) {
  struct row {
    const char* name;
    string_map extra;
    const char* header;  // the request's Service-Address, null: none
  };
  const std::vector<row> rows = {
      {"no service option", {}, "API"},
      {"an empty service", {{"service", ""}}, "API"},
      {"a service of its own", {{"service", "OTHER"}}, "OTHER"},
      {"noreconnect", {{"noreconnect", ""}}, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start_grid("{}");
    vexa::refc_obj<i_client> api = client(r.extra);
    EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
    std::string found = "(none)";
    for (const element& request : records(*grid_, "request")) {
      const element* headers = request.c_get("headers");
      for (const element& pair : headers && headers->c_array() ? *headers->c_array() : element::array_type{})
        if (pair.c_get_value_auto("[0]", nullptr, std::string()) == "Service-Address")
          found = pair.c_get_value_auto("[1]", nullptr, std::string());
    }
    EXPECT_EQ(found, r.header ? r.header : "(none)");
    api->stop();
  }
}

TEST_F(webapi2, the_georeconnect_of_the_relay_is_followed_only_with_nogeoreconnect) {
  for (const bool keep_default : {false, true}) {
    SCOPED_TRACE(keep_default ? "nogeoreconnect" : "without nogeoreconnect");
    // Every answer proposes a georeconnect with a public address new each time.
    start_grid(R"({"redirect": {"kind": "geo"}})");
    string_map extra{{"connect", "*.relay.test:" + std::to_string(grid_->port())}, {"hint", "127.0.0.1"}};
    if (keep_default) extra["nogeoreconnect"] = "";
    vexa_testing::log_catcher log;
    vexa::refc_obj<i_client> api = client(extra);
    EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
    api->stop();
    bool followed = false;
    bool ignored = false;
    for (const std::string& line : log.snapshot()) {
      followed = followed || line.find("doing georeconnect") != std::string::npos;
      ignored = ignored || line.find("ignoring server's georeconnect suggestion") != std::string::npos;
    }
    EXPECT_EQ(followed, keep_default);
    // One georeconnect is followed per connect; the next answer's is ignored.
    EXPECT_TRUE(ignored);
  }
}

TEST_F(webapi2, the_repeating_echo_keeps_a_token_alive_and_is_silent_without_one) {
  start_grid("{}");
  string_map o = options();
  o.erase("noping");
  vexa::refc_obj<i_client> api = vexa::webapi2::create(o, vexa::refc_obj<vexa::webapi2::i_sink>(sink_.raw()));
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  // Straight from the record file: this is polled.
  const auto echoes = [&] {
    int n = 0;
    for (const std::string& line : grid_->record_lines())
      n += line.find(R"("event": "webapi_request")") != std::string::npos &&
           line.find(R"("method": "utils/echo/1")") != std::string::npos;
    return n;
  };
  // An echo that is not due must not come; one that is comes within the
  // wait (the due one is checked by the exact counts that follow).
  const auto wait_for_echoes = [&](int wanted, int polls) {
    for (int i = 0; i < polls && echoes() < wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return echoes();
  };
  {
    vexa_testing::manual_clock clock;
    clock.advance(30000);
    // Without a token the period passes without an echo.
    EXPECT_EQ(wait_for_echoes(2, 100), 1);
    outcome(api->call("utils/login/1", parsed(R"({"username":"u","password":"p"})")));
    ASSERT_NE(api->get_session_token(), "");
    clock.advance(30000);
    EXPECT_EQ(wait_for_echoes(2, 3000), 2);
    clock.advance(30000);
    EXPECT_EQ(wait_for_echoes(3, 3000), 3);
  }
  const std::vector<element> seen = records(*grid_, "webapi_request");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(text_at(seen[2], "args"), "{}");
  EXPECT_NE(text_at(seen[2], "hs"), "null");
  api->stop();
}

TEST_F(webapi2, neither_the_token_nor_the_password_reaches_the_log) {
  start_grid(R"({"webapi": {"accounts": {"u": "p-secret-word"}}})");
  vexa_testing::log_catcher log;
  vexa::refc_obj<i_client> api = client();
  const element login =
      parsed(outcome(api->call("utils/login/1", parsed(R"({"username":"u","password":"p-secret-word"})"))));
  const std::string token = login.c_get_value_auto("data.sid", nullptr, std::string());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  api->stop();
  bool logged_token_change = false;
  for (const std::string& line : log.snapshot()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("p-secret-word"), std::string::npos) << line;
    if (line.find("webapi2: new session token") != std::string::npos) logged_token_change = true;
  }
  EXPECT_TRUE(logged_token_change);
}

TEST_F(webapi2, a_channel_the_grid_refuses_stops_the_client) {
  start_grid(R"({"channels": {"WEBAPI2": "refuse"}})");
  vexa::refc_obj<i_client> api = client();
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), "failed: clearing");
  EXPECT_TRUE(sink_->wait_for("closed stop"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { api->call("utils/echo/1", parsed("{}")); }), ":Error in 'call_int'");
}

// A sink that fails at everything it is told.
class throwing_sink final : public vexa::webapi2::i_sink {
public:
  void connected() override { throw vexa::exception("connected"); }
  void connected_options(const string_map&) override { throw vexa::exception("connected_options"); }
  void closed(const vexa::exception&) override { throw std::runtime_error("closed"); }
  void session_token_changed(const std::string&) override { throw vexa::exception("token"); }
};

TEST_F(webapi2, what_the_sink_throws_changes_nothing_for_the_calls) {
  start_grid("{}");
  vexa::refc_obj<i_client> api =
      vexa::webapi2::create(options(), vexa::refc_obj<vexa::webapi2::i_sink>(new throwing_sink));
  const element login = parsed(outcome(api->call("utils/login/1", parsed(R"({"username":"u","password":"p"})"))));
  EXPECT_FALSE(login.c_get_value_auto("data.sid", nullptr, std::string()).empty());
  EXPECT_NE(api->get_session_token(), "");
  EXPECT_EQ(outcome(api->call("utils/echo/1", parsed("{}"))), k_ok_echo);
  api->stop();
}

TEST_F(webapi2, a_stopped_client_fails_its_calls_and_its_sink_hears_stop_once) {
  start_grid(R"({"webapi": {"replies": {"utils/echo/1": [{"none": true}]}}})");
  vexa::refc_obj<i_client> api = client();
  vexa::fut<element> waiting = api->call("utils/echo/1", parsed("{}"));
  for (int i = 0; i < 3000 && records(*grid_, "webapi_reply").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  api->stop();
  EXPECT_EQ(outcome(waiting), "failed: clearing");
  EXPECT_TRUE(sink_->wait_for("closed stop"));
  api.reset();
  // The last client of the process ends on the scheduler pool.
  for (int i = 0; i < 3000 && vexa::webapi2::g_webapi2_client_counter.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vexa::webapi2::g_webapi2_client_counter.load(), 0);
  int closes = 0;
  for (const std::string& e : sink_->events()) closes += e.rfind("closed", 0) == 0;
  EXPECT_EQ(closes, 1);
}

}  // namespace
