// The connection driver of a session against local grids: a desk's first
// connect and its reconnect, a client joining it over the peers' own TLS,
// the ways a run fails, a redirect of the resolution, the session channel
// factory without a multiplexer, and the switch to another server.

#include "common/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/task.h"
#include "common/config/configuration.h"
#include "common/session/control_rpc.h"
#include "common/texts/lang_description.h"
#include "core_session.h"
#include "fake_plugins.h"
#include "grid_process.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using core_session::recording_session;
using quor_lumvar::session;
using config_ref = vexa::refc_obj<quor_lumvar::configuration_i>;

bool start_session_layer() {
  static const bool started = [] {
    session::startup(nullptr);
    return true;
  }();
  return started;
}

using vexa_testing::eventually;

// A grid serving the session services, with more settings of "rpc" and of
// the top level.
std::string session_scenario(const std::string& rpc_extra = "", const std::string& top_extra = "") {
  return R"({"channels": {"QUORRPC": "rpc", "QUORMSG": "msg", "PLUGINS": "plugins", "QUORL2": "pair"},)"
         R"( "rpc": {"answer": "session")" +
         rpc_extra + "}" + top_extra + "}";
}

// A grid whose connections, in the order they come, get the "rpc"
// settings given (the last for every later one).
std::string per_connection_scenario(const std::vector<std::string>& rpc_extras) {
  std::string overrides;
  for (const std::string& extra : rpc_extras)
    overrides += std::string(overrides.empty() ? "" : ", ") + R"({"rpc": {"answer": "session")" + extra + "}}";
  return session_scenario("", R"(, "connections": [)" + overrides + "]");
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

using net_test::grid_events;

// The value of the newest connect history record's child.
std::string last_record_child(const config_ref& config, const std::string& child) {
  quorjson::element all;
  if (!config->get_value("transport", all) || !all.c_object()) return "missing";
  long newest = -1;
  for (const auto& [key, value] : *all.c_object())
    if (key.rfind("t_", 0) == 0) newest = std::max(newest, std::stol(key.substr(2)));
  quorjson::element value;
  const std::string path = "transport.t_" + std::to_string(newest) + "." + child;
  return config->get_value(path, value) ? value.to_javascript() : "missing";
}

// Returns once the session and connect pools have run what was posted to
// them before, so that the lines a run logged there are all in.
void settle_pools() {
  for (const quor_lumvar::ThreadPool pool : {quor_lumvar::POOL_CONNECT, quor_lumvar::POOL_SESSION}) {
    std::promise<void> done;
    vexa::start_call(quor_lumvar::get_executor(pool), [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

std::vector<std::string> functions_called(const net_test::grid_process& grid) {
  return grid_events(grid, "e.get('event') == 'rpc_call'", "e.get('function')");
}

class quiet_channel_sink : public vexa::rptChannelSink {
public:
  void received(const netbuf&) override {}
  void broken() override {}
  void queue_empty() override {}
  void received_channel(int32_t, const netbuf&) override {}
};

class driver_test : public ::testing::Test {
protected:
  ~driver_test() override {
    for (const vexa::object<recording_session>& s : sessions_) {
      vexa::object<vexa::rptSafeChannel> channel;
      {
        vexa::rec_lock lock(s->m_lock);
        s->m_keep_running = false;
        channel = s->m_safe_channel;
      }
      if (channel) channel->stop(0, true);
      s->brake_sink(true);
    }
    // The grid's end broke the links, and a reconnect may be waiting for
    // its start or running on the connect pool: the process must not end
    // under it.
    for (const vexa::object<recording_session>& s : sessions_) {
      EXPECT_TRUE(eventually([&] {
        vexa::rec_lock lock(s->m_lock);
        return !s->m_connect_running;
      }));
    }
    settle_pools();
  }

  // A started session of the side given, its callback attached, connecting
  // to the grid on port, whose relay key it embeds (none when empty); run by
  // the test with connect_to_server.
  vexa::object<recording_session> new_session(bool client, int port, const config_ref& its_config,
                                              const std::string& relay_key) {
    const vexa::object<recording_session> s(new recording_session(hooks));
    host.record_of(*s)->clear();
    s->init(client, its_config, {});
    std::map<std::string, std::string> parameters = {
        {"connect", loopback(port)}, {"original", loopback(port)}, {"force", "direct"}, {"noreadopt", "1"}};
    if (!relay_key.empty()) parameters["key_cs"] = relay_key;
    its_config->set_map("connect_params", parameters);
    {
      vexa::rec_lock lock(s->m_lock);
      s->m_session_type = client ? session::SESSION_CLIENT : session::SESSION_DESK;
      s->m_callback_set = true;
    }
    sessions_.push_back(s);
    return s;
  }

  static config_ref fresh_config() {
    static int serial = 0;
    return quor_lumvar::configuration_create_session("driver_test_" + std::to_string(++serial));
  }

  size_t hook_count(const std::string& prefix) {
    size_t found = 0;
    for (const std::string& entry : hooks->entries())
      if (entry.rfind(prefix, 0) == 0) ++found;
    return found;
  }
  std::vector<std::string> hooks_starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& entry : hooks->entries())
      if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    return found;
  }

  const bool layer_started = start_session_layer();
  vexa_testing::temp_folder home;
  vexa_testing::config_roots roots{home.file("user"), home.file("machine")};
  fake_plugins::fake_host host;
  std::shared_ptr<core_session::call_log> hooks = std::make_shared<core_session::call_log>();
  config_ref config = fresh_config();

private:
  std::vector<vexa::object<recording_session>> sessions_;
};

TEST_F(driver_test, a_desk_connects_once_then_reconnects_and_a_client_joins_it) {
  const net_test::grid_process grid(session_scenario(R"(, "session_info": {"username": "grid-user"})",
                                                     R"(, "server": "QuorGrid/1.0 relay server12.local")"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa::object<recording_session> desk = new_session(false, grid.port(), config, grid.relay_key());
  config->set("auth.username", "operator");
  config->set("auth.password", "pw");
  config->set("options.session-message", "topic=help&ticket=7");

  desk->connect_to_server(0);
  ASSERT_TRUE(hooks->wait_for("cb_running"));
  const std::string code = config->get("session_params.code");
  ASSERT_NE(code, "");
  EXPECT_EQ(hooks->entries(), (std::vector<std::string>{"cb_connecting", "cb_connected", "cb_before_connect",
                                                        "cb_got_code " + code, "cb_running"}));
  EXPECT_EQ(config->get("connection.to"), "12");
  EXPECT_EQ(config->get("session_params.username"), "grid-user");
  // A desk's session connect may follow a georeconnect.
  EXPECT_EQ(last_record_child(config, "georeconnect"), "1");
  // Hello before the login, the code before the session channel, the
  // language after it, then the session information.
  const std::vector<std::string> first_run = functions_called(grid);
  const auto at = [&](const char* function) {
    return std::find(first_run.begin(), first_run.end(), function) - first_run.begin();
  };
  EXPECT_LT(at("60"), at("33"));
  EXPECT_LT(at("33"), at("56"));
  EXPECT_LT(at("56"), at("23"));
  EXPECT_LT(at("23"), at("18"));
  EXPECT_LT(at("18"), at("49"));
  EXPECT_LT(at("49"), static_cast<long>(first_run.size()));

  // A broken multiplexer makes the session run the driver again, which
  // reconnects the same reliable channel.
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher log({desk->m_log_name + "quorlumvar: "});
    hooks->clear();
    // A reconnect reads no secrets: these stay where they are.
    config->set_map("reconnect_params", {{"secret_local", "l"}, {"secret_remote", "r"}});
    desk->copy_mux()->disconnect();
    ASSERT_TRUE(hooks->wait_for("cb_running")) << testing::PrintToString(hooks->entries());
    settle_pools();
    lines = log.snapshot();
  }
  EXPECT_EQ(hook_count("cb_before_connect"), 0u);
  EXPECT_EQ(hook_count("cb_connected"), 1u);
  EXPECT_EQ(hook_count("cb_connect_error"), 0u);
  EXPECT_EQ(config->get("reconnect_params.secret_local"), "l");
  EXPECT_NE(std::find(lines.begin(), lines.end(), desk->m_log_name + "quorlumvar: reconnecting"), lines.end());
  // The session message and the information request belong to the first
  // run only. The telemetry, two seconds after the first measurement, may
  // have come by now on a slow machine; it is no message of the run's.
  EXPECT_EQ(grid_events(grid, "e.get('event') == 'msg_received' and e.get('name') != 'tele'", "e.get('name')"),
            (std::vector<std::string>{"software_type", "message"}));
  const std::vector<std::string> both_runs = functions_called(grid);
  EXPECT_EQ(std::count(both_runs.begin(), both_runs.end(), "49"), 1);
  EXPECT_EQ(std::count(both_runs.begin(), both_runs.end(), "23"), 2);

  // The client resolves the code and the two ends meet over their TLS.
  const config_ref client_config = fresh_config();
  const vexa::object<recording_session> client = new_session(true, grid.port(), client_config, grid.relay_key());
  client_config->set("session_params.code", code);
  client->connect_to_server(0);
  EXPECT_EQ(hook_count("cb_connect_error"), 0u) << testing::PrintToString(hooks->entries());
  EXPECT_TRUE(eventually([&] { return !client_config->get("connection.remote_version").empty(); }));
  EXPECT_TRUE(eventually([&] { return !config->get("connection.remote_version").empty(); }));
  EXPECT_EQ(client_config->get("connection.remote_version"), config->get("connection.remote_version"));
}

TEST_F(driver_test, a_failed_run_tells_the_gui_only_what_it_can_act_on) {
  struct Case {
    const char* name;
    bool client;
    const char* rpc_extra;
    bool credentials;
    bool resume;
    bool closed_port;
    // The one hook the run ends with, or none.
    const char* hook;
    const char* log_line;
    // A refusal whose text the GUI is shown: its code and the server's text.
    int32_t shown_code;
    const char* shown_server_text;
  };
  const Case cases[] = {
      {"login without credentials", false, "", false, false, false, "cb_canceled", nullptr, 0, ""},
      {"code refused", false, R"(, "functions": {"56": {"error": 6, "text": "not now"}})", true, false, false,
       "cb_connect_error ", "err: ", 6, "not now"},
      {"desk concurrent", false, R"(, "functions": {"56": {"error": 10}})", true, false, false, "cb_connect_error ",
       "err: ", 10, ""},
      {"client concurrent", true, R"(, "functions": {"51": {"error": 10}})", false, false, false, nullptr,
       "got exception 10 ", 0, ""},
      {"client no session", true, R"(, "functions": {"51": {"error": 16}})", false, false, false,
       "cb_connect_error ", "err: ", 16, ""},
      {"resumed no session", true, R"(, "functions": {"51": {"error": 16}})", false, true, false, nullptr,
       "got exception 16 ", 0, ""},
      {"pause", true, R"(, "functions": {"51": {"error": 17}})", false, false, false, nullptr, "pausing session", 0,
       ""},
      {"no relay", false, "", true, false, true, "cb_connect_error ", "err: ", 0, ""},
  };
  // One grid for all rows: each row's run is its one connection.
  std::vector<std::string> rpc_extras;
  for (const Case& c : cases)
    if (!c.closed_port) rpc_extras.push_back(c.rpc_extra);
  const net_test::grid_process grid(per_connection_scenario(rpc_extras));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each session reports to a log of its own.
    hooks = std::make_shared<core_session::call_log>();
    // Nobody listens on port 1 of the loopback.
    const int port = c.closed_port ? 1 : grid.port();
    const config_ref its_config = fresh_config();
    const vexa::object<recording_session> s =
        new_session(c.client, port, its_config, c.closed_port ? "" : grid.relay_key());
    if (c.credentials) {
      its_config->set("auth.username", "operator");
      its_config->set("auth.password", "pw");
    }
    its_config->set("session_params.code", "123456789");
    if (c.resume) {
      its_config->set("session_params.sid_string", "sid-0");
      its_config->set("session_params.key_string", "key-0");
    }
    vexa_testing::log_catcher log({s->m_log_name + "quorlumvar: "});

    s->connect_to_server(0);
    settle_pools();
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(hook_count("cb_running"), 0u);
    const size_t errors = hook_count("cb_connect_error");
    const size_t cancels = hook_count("cb_canceled");
    if (!c.hook) {
      EXPECT_EQ(errors + cancels, 0u) << testing::PrintToString(hooks->entries());
    } else {
      EXPECT_EQ(errors + cancels, 1u) << testing::PrintToString(hooks->entries());
      EXPECT_EQ(hook_count(c.hook), 1u) << testing::PrintToString(hooks->entries());
    }
    // Never a second attempt in these runs.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), s->m_log_name + "quorlumvar: trying to connect"), 1)
        << testing::PrintToString(lines);
    if (c.log_line) {
      const std::string wanted = s->m_log_name + "quorlumvar: " + c.log_line;
      EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(wanted, 0) == 0; }),
                lines.end())
          << testing::PrintToString(lines);
    }
    if (c.shown_code != 0) {
      const std::string expected = quor_lumvar::get_lang_description(
          quor::control_rpc::exception{c.shown_code, c.shown_server_text}, loopback(port), quor_lumvar::get_translator());
      EXPECT_EQ(hooks_starting("cb_connect_error "), std::vector<std::string>{"cb_connect_error " + expected});
    }
    const std::string name = c.name;
    if (name == "pause") {
      EXPECT_EQ(its_config->get_map("connect_params").size(), 0u);
    }
    if (name == "no relay") {
      const std::vector<std::string> shown = hooks_starting("cb_connect_error ");
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_NE(shown[0].find("Connecting through"), std::string::npos) << shown[0];
    }
    if (name == "code refused") {
      // The login passed, the code request did not: no retry of either.
      const std::vector<std::string> calls =
          grid_events(grid, "e.get('event') == 'rpc_call' and e.get('conn') == " + std::to_string(connection),
                      "e.get('function')");
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "33"), 1) << testing::PrintToString(calls);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "56"), 1) << testing::PrintToString(calls);
    }
    if (!c.closed_port) ++connection;
  }
}

TEST_F(driver_test, a_redirected_resolution_repeats_the_attempt_at_the_new_address) {
  // 127.0.0.1 sends the client to 127.0.0.2, which resolves it in place.
  const std::string here = R"({"value": [{"nested": [{"str": ""}, {"uint": 1}, {"str": "sid-x"}, {"str": "key-x"}, )";
  const net_test::grid_process grid(session_scenario(
      R"(, "functions": {"51": )" + here + R"({"str": "127.0.0.2"}]}]}})",
      R"(, "listen": {"addresses": ["127.0.0.2"]}, "by_address": {"127.0.0.2": {"rpc": {"answer": "session",)"
      R"( "functions": {"51": )" + here + R"({"str": ""}]}]}, "57": {"value": [{"nested": [{"str": ""}]}]}}}}})"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa::object<recording_session> client = new_session(true, grid.port(), config, grid.relay_key());
  config->set("session_params.code", "123456789");
  // The new address names no port: the grid's is the port to try.
  config->set("connect_params.httpt_port", std::to_string(grid.port()));
  vexa_testing::log_catcher log({client->m_log_name + "quorlumvar: "});

  client->connect_to_server(0);
  ASSERT_TRUE(hooks->wait_for("cb_running")) << testing::PrintToString(hooks->entries());
  settle_pools();
  const std::string prefix = client->m_log_name + "quorlumvar: ";
  std::vector<std::string> steps;
  for (const std::string& line : log.snapshot())
    if (line == prefix + "trying to connect" || line == prefix + "repeating") steps.push_back(line.substr(prefix.size()));
  EXPECT_EQ(steps, (std::vector<std::string>{"trying to connect", "repeating", "trying to connect"}));
  EXPECT_EQ(config->get("connect_params.connect"), "127.0.0.2");
  EXPECT_EQ(last_record_child(config, "georeconnect"), "0");
  // The first multiplexer was let go before the second attempt.
  EXPECT_EQ(grid_events(grid, "e.get('event') == 'closed' and e.get('conn') == 0", "'closed'"),
            std::vector<std::string>{"closed"});
  std::string remote;
  client->copy_mux()->ioctl("tcpip::tcp::get_remote_address::1", remote);
  EXPECT_NE(remote.find("127.0.0.2"), std::string::npos) << remote;
  EXPECT_EQ(hook_count("cb_connect_error"), 0u);
}

TEST_F(driver_test, features_of_plugins_the_session_does_not_know_are_reported_once_listed) {
  struct Case {
    const char* name;
    std::map<std::string, std::map<std::string, std::string>> features;
    const char* server_plugins;
    const char* loaded;
    bool reported;
  };
  const Case cases[] = {
      {"unknown", {{"x", {{"a", "1"}}}}, "[]", nullptr, true},
      {"listed by the server", {{"x", {{"a", "1"}}}}, R"([{"name": "x"}])", nullptr, false},
      {"no features", {}, "[]", nullptr, false},
      // Last: the host's answer stays for the rows after it.
      {"loaded", {{"x", {{"a", "1"}}}}, "[]", "x", false},
  };
  std::vector<std::string> rpc_extras;
  for (const Case& c : cases) rpc_extras.push_back(std::string(R"(, "plugins": )") + c.server_plugins);
  const net_test::grid_process grid(per_connection_scenario(rpc_extras));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks = std::make_shared<core_session::call_log>();
    const config_ref its_config = fresh_config();
    const vexa::object<recording_session> desk = new_session(false, grid.port(), its_config, grid.relay_key());
    its_config->set("auth.username", "operator");
    its_config->set("auth.password", "pw");
    desk->m_plugin_features = c.features;
    if (c.loaded) host.answer().set_loaded(c.loaded);
    vexa_testing::log_catcher log({desk->m_log_name + "quorlumvar: unknown features"});

    desk->connect_to_server(0);
    ASSERT_TRUE(hooks->wait_for("cb_running")) << testing::PrintToString(hooks->entries());
    settle_pools();
    // The login may report features of its own; these are the plug-ins'.
    const std::vector<std::string> reports =
        grid_events(grid,
                    "e.get('event') == 'rpc_call' and e.get('function') == 59 and e.get('args') != [[]] and "
                    "e.get('conn') == " + std::to_string(connection++),
                    "json.dumps(e.get('args'))");
    if (c.reported) {
      EXPECT_EQ(reports, std::vector<std::string>{R"([["x"]])"});
      EXPECT_EQ(log.snapshot(), std::vector<std::string>{desk->m_log_name + "quorlumvar: unknown features for plugin x a=1"});
    } else {
      EXPECT_TRUE(reports.empty()) << testing::PrintToString(reports);
      const std::vector<std::string> lines = log.snapshot();
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    }
  }
}

// Its plug-in query fails with an exception that is no error type of the
// session's.
class odd_failing_session : public recording_session {
public:
  using recording_session::recording_session;
  void cb_query_plugins(std::vector<quor_lumvar::plugin_description>&) override {
    throw std::runtime_error("not one of ours");
  }
};

TEST_F(driver_test, an_exception_of_no_known_kind_fails_the_run_and_the_process_goes_on) {
  const net_test::grid_process grid(session_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa::object<odd_failing_session> s(new odd_failing_session(hooks));
  s->init(false, config, {});
  config->set_map("connect_params", {{"connect", loopback(grid.port())},
                                     {"force", "direct"},
                                     {"noreadopt", "1"},
                                     {"key_cs", grid.relay_key()}});
  config->set("auth.username", "operator");
  config->set("auth.password", "pw");
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_session_type = session::SESSION_DESK;
    s->m_callback_set = true;
  }
  s->connect_to_server(0);
  settle_pools();
  EXPECT_EQ(hooks_starting("cb_connect_error "), std::vector<std::string>{"cb_connect_error unknown error"});
  EXPECT_EQ(hook_count("cb_running"), 0u);
  s->brake_sink(true);
}

// A run that finds its session stopped connects nowhere. A session stopped
// before it ever connected has no channel to report its end, so that run
// ends it (its stopped hook, once); one whose end already ran (a broken link
// scheduled the reconnect and the peer's end of the session came meanwhile)
// is not ended twice.
TEST_F(driver_test, a_run_after_the_stop_connects_nowhere) {
  struct Case {
    const char* name;
    bool ended_before;  // the session's end ran before the run
    std::vector<std::string> hooks;
  };
  const Case cases[] = {
      {"stopped before its first connect", false, {"cb_stopped"}},
      {"ended meanwhile", true, {}},
  };
  const net_test::grid_process grid(session_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config_ref client_config = fresh_config();
    const vexa::object<recording_session> client = new_session(true, grid.port(), client_config, grid.relay_key());
    client_config->set("session_params.code", "123456789");
    client->stop();
    if (c.ended_before) {
      client->channel_status_handle("stopped", 0);
      settle_pools();
    }
    hooks->clear();
    {
      vexa_testing::log_catcher log({client->m_log_name + "quorlumvar: "});
      client->connect_to_server(0);
      const std::vector<std::string> lines = log.snapshot();
      EXPECT_NE(
          std::find(lines.begin(), lines.end(), client->m_log_name + "quorlumvar: session stopped, not connecting"),
          lines.end());
    }
    if (!c.hooks.empty()) {
      EXPECT_TRUE(hooks->wait_for(c.hooks.back()));
    }
    settle_pools();
    EXPECT_EQ(hooks->entries(), c.hooks);
    EXPECT_EQ(client_config->get("connection.channel_status"), "stopped");
    EXPECT_THROW(client->callback(), vexa::exception);
    EXPECT_FALSE(client->copy_mux());
  }
  EXPECT_EQ(grid_events(grid, "e.get('event') == 'connect'", "e.get('conn')"), std::vector<std::string>{});
}

// The user ends a session whose link just broke: the stop's word to the
// server goes nowhere, and the reconnect that comes next does not connect
// a stopped session, so the session's own channel ends it, once.
TEST_F(driver_test, a_stop_while_the_link_is_down_ends_the_session) {
  const net_test::grid_process grid(session_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa::object<recording_session> desk = new_session(false, grid.port(), config, grid.relay_key());
  config->set("auth.username", "operator");
  config->set("auth.password", "pw");
  desk->connect_to_server(0);
  ASSERT_TRUE(hooks->wait_for("cb_running"));
  hooks->clear();
  {
    vexa_testing::log_catcher log({desk->m_log_name + "quorlumvar: "});
    // The reconnect waits its delay on this clock, so that the stop comes
    // first however slowly the test runs; the clock moves only after the
    // stop, as long as it takes, for the reconnect may be scheduled later.
    vexa_testing::manual_clock clock;
    desk->copy_mux()->disconnect();
    ASSERT_TRUE(eventually([&] { return config->get("connection.channel_status") == "broken"; }));
    desk->stop();
    EXPECT_TRUE(eventually([&] {
      clock.advance(100);
      return hook_count("cb_stopped") > 0;
    })) << testing::PrintToString(hooks->entries());
    settle_pools();
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_NE(std::find(lines.begin(), lines.end(), desk->m_log_name + "quorlumvar: session stopped, not connecting"),
              lines.end());
  }
  EXPECT_EQ(hook_count("cb_stopped"), 1u) << testing::PrintToString(hooks->entries());
  EXPECT_EQ(config->get("connection.channel_status"), "stopped");
}

TEST_F(driver_test, without_a_multiplexer_the_channel_factory_asks_for_a_repeat) {
  const vexa::object<recording_session> s = new_session(false, 1, config, "");
  vexa_testing::log_catcher log({s->m_log_name + "quorlumvar: "});
  const vexa::object<vexa::rptChannelSink> sink(new quiet_channel_sink());
  bool repeat = false;
  try {
    s->m_connection_factory->get_channel(sink);
    ADD_FAILURE() << "a channel without a multiplexer";
  } catch (const vexa::repeat_connect&) {
    repeat = true;
  }
  EXPECT_TRUE(repeat);
  EXPECT_TRUE(s->m_keep_running);
  ASSERT_EQ(log.lines.size(), 2u) << testing::PrintToString(log.lines);
  EXPECT_EQ(log.lines[0], s->m_log_name + "quorlumvar: establish_session_channels");
  EXPECT_EQ(log.lines[1], s->m_log_name + "quorlumvar: error in start2: :Error in 'get'");
}

TEST_F(driver_test, a_switch_points_the_session_elsewhere_and_drops_its_multiplexer) {
  const net_test::grid_process grid(session_scenario());
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const vexa::object<recording_session> s = new_session(false, grid.port(), config, grid.relay_key());
  // Without a multiplexer only the parameters change.
  s->connect_switch("elsewhere.example");
  EXPECT_EQ(config->get("connect_params.connect"), "elsewhere.example");
  EXPECT_EQ(config->get("connect_params.clear_storage"), "true");

  config->set("connect_params.connect", loopback(grid.port()));
  s->establish_mux_channels(true);
  const vexa::object<vexa::rptSRMux> mux = s->copy_mux();
  ASSERT_TRUE(mux->get_rpc());
  // A results connect follows no georeconnect, not even a desk's, and
  // arms neither the ping nor the link check.
  EXPECT_EQ(last_record_child(config, "georeconnect"), "0");
  EXPECT_EQ(s->m_ping_task, 0);
  EXPECT_EQ(s->m_check_task, 0);
  // The results connect erased the one-shot parameter as it read it.
  EXPECT_EQ(config->get("connect_params.clear_storage"), "");
  s->connect_switch("other.example");
  EXPECT_EQ(config->get("connect_params.connect"), "other.example");
  EXPECT_EQ(config->get("connect_params.clear_storage"), "true");
  EXPECT_FALSE(mux->get_rpc());
}

}  // namespace
