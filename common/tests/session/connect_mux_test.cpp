// The multiplexer connect of a session: the rewriting of its connect
// parameters, the trace and history forms of those parameters, and whole
// connects against local grids with their redirects and failures.

#include "common/session/connect_mux.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "grid_process.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::configuration_i;
using quor_lumvar::connect_mux;
using config_ref = vexa::refc_obj<configuration_i>;
using string_map = std::map<std::string, std::string>;

const char k_records_flag[] = "2018-04-06 QUORLUMVAR-4988 simplify how session state transport is generated";
const char k_georeconnect_flag[] = "2022-07-20 LIB-1261 georeconnect ca";

config_ref fresh_config() {
  static int counter = 0;
  return quor_lumvar::configuration_simple("connect_mux_test_" + std::to_string(++counter));
}

std::string json_of(const config_ref& config, const std::string& path) {
  quorjson::element value;
  return config->get_value(path, value) ? value.to_javascript() : "missing";
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Connect parameters that reach only the grid on port, directly, and
// embed its relay key (none when empty).
string_map grid_parameters(int port, const std::string& relay_key) {
  string_map parameters = {
      {"connect", loopback(port)}, {"original", loopback(port)}, {"force", "direct"}, {"noreadopt", "1"}};
  if (!relay_key.empty()) parameters["key_cs"] = relay_key;
  return parameters;
}

class recording_service_sink : public vexa::rptSRMuxSink {
public:
  void service_address(const std::string& address, const std::string& ports, int& here) override {
    const std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(address + " " + ports + " " + std::to_string(here));
  }
  std::vector<std::string> seen() {
    const std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

class quiet_rpc_sink : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const vexa::object<reply>&) override {}
  void broken() override {}
  void ping() override {}
};

// The record "transport.t_<n>" that the last connect wrote: the highest n.
std::string last_record(const config_ref& config) {
  quorjson::element all;
  if (!config->get_value("transport", all) || !all.c_object()) return "";
  long best = -1;
  for (const auto& [key, value] : *all.c_object())
    if (key.rfind("t_", 0) == 0) best = std::max(best, std::stol(key.substr(2)));
  return best < 0 ? "" : "transport.t_" + std::to_string(best);
}

// One session's connect: its configuration, transport memory and sinks.
class connect_mux_test : public ::testing::Test {
protected:
  connect_mux make(bool allow_georeconnect = false) {
    return connect_mux("CM ", config, memory, allow_georeconnect, service_sink, rpc_sink);
  }

  vexa_testing::temp_folder home;
  vexa_testing::config_roots roots{home.file("user"), home.file("machine")};
  config_ref config = fresh_config();
  std::string memory;
  vexa::refc_obj<recording_service_sink> typed_service_sink{new recording_service_sink()};
  vexa::refc_obj<vexa::rptSRMuxSink> service_sink{typed_service_sink.get()};
  vexa::object<vexa::rpcWrapperSink> rpc_sink{new quiet_rpc_sink()};
};

TEST_F(connect_mux_test, update_original_points_the_parameters_at_the_new_target) {
  struct Case {
    const char* name;
    bool georeconnect_flag;
    const char* old_original;
    const char* ports;
    const char* connect;
    const char* httpt_port;  // "missing" when not written
    bool http_kept;
  };
  const Case cases[] = {
      {"ports given", false, "old.example:7615", "443,80", "new.example", "\"443,80\"", false},
      {"old port list kept", false, "old.example:7615,443", "", "new.example:7615,443", "missing", true},
      {"old original without ports", false, "old.example", "", "new.example", "missing", true},
      {"colon first", false, ":7615", "", "new.example", "missing", true},
      {"colon last", false, "old.example:", "", "new.example", "missing", true},
      {"parsed ports, flag on", true, "old.example:7615,443", "", "new.example:7615,443", "missing", true},
      {"nothing to parse, flag on", true, "old.example", "", "new.example", "missing", true},
      {"ports given, flag on", true, "old.example:7615", "80", "new.example", "\"80\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_georeconnect_flag, c.georeconnect_flag);
    config = fresh_config();
    config->set_map("connect_params", {{"connect", "old.example"},
                                       {"original", c.old_original},
                                       {"additional", "0:x/"},
                                       {"query_address", "1"},
                                       {"http", "1"},
                                       {"https", "1"}});
    connect_mux mux = make();
    mux.update_original("new.example", c.ports);
    EXPECT_EQ(config->get("connect_params.connect"), c.connect);
    EXPECT_EQ(config->get("connect_params.original"), "new.example");
    EXPECT_EQ(json_of(config, "connect_params.httpt_port"), c.httpt_port);
    EXPECT_EQ(json_of(config, "connect_params.http") != "missing", c.http_kept);
    EXPECT_EQ(json_of(config, "connect_params.https") != "missing", c.http_kept);
    EXPECT_EQ(json_of(config, "connect_params.additional"), "missing");
    EXPECT_EQ(json_of(config, "connect_params.query_address"), "missing");
  }
}

TEST(connect_parameters, secrets_are_masked_in_the_trace) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      {"http_proxy_password", true}, {"http_proxy_password_io1", true}, {"Password", true},
      {"secret_local", true},        {"auth_token", true},              {"key", true},
      {"key_cs", true},              {"desk_private_key", true},        {"connect_keys", true},
      {"http_proxy_user", false},    {"original", false},                {"hotkey", false},
      {"keyboard", false},           {"monkey_business", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(quor_lumvar::is_secret_parameter(c.key), c.secret);
    const std::string shown = quor_lumvar::masked_parameters({{c.key, "s3cr3t"}, {"target", "host:1"}});
    EXPECT_EQ(shown.find("s3cr3t") == std::string::npos, c.secret) << shown;
    EXPECT_NE(shown.find("host:1"), std::string::npos) << shown;
  }
  // An empty secret shows that it is empty.
  EXPECT_EQ(quor_lumvar::masked_parameters({{"http_proxy_password", ""}}), R"({"http_proxy_password":""})");
}

TEST(connect_parameters, the_published_server_is_its_number_when_it_has_one) {
  struct Case {
    const char* server;
    const char* published;
  };
  const Case cases[] = {
      {"server7", "7"},       {"server12", "12"},       {"server12.relay.example", "12"},
      {"server", "server"},   {"serverx12", "serverx12"}, {"relay-server12", "relay-server12"},
      {"local-grid-01", "local-grid-01"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(quor_lumvar::published_server_name(c.server), c.published);
  }
}

// Translates into a language whose texts show their context and source.
class marking_translator : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override {
    return std::string("{") + context + "|" + text + "}";
  }
  std::string language() override { return "xx"; }
};

TEST(connect_parameters, the_route_goes_below_the_error_as_html) {
  marking_translator translator;
  EXPECT_EQ(quor_lumvar::with_route("failed", "", translator), "failed");
  EXPECT_EQ(quor_lumvar::with_route("failed", "direct 127.0.0.1\r\nproxy <p>", translator),
            "failed<br/><br/>{session|[output=html]Connecting through: <_arg _T=\"progress\">direct 127.0.0.1<br/>"
            "proxy &lt;p&gt;</_arg>}<br/><br/>");
}

TEST_F(connect_mux_test, a_connect_writes_its_history_record_without_secrets) {
  const vexa_testing::flag_switch records(k_records_flag, true);
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  string_map parameters = grid_parameters(grid.port(), grid.relay_key());
  parameters["http_proxy_password"] = "s3cr3t";
  parameters["hint"] = "once";
  parameters["clear_storage"] = "true";
  parameters["query_address"] = "1";
  config->set_map("connect_params", parameters);
  vexa_testing::log_catcher log({"CM Quor Lumvar: in: "});

  connect_mux mux = make(true);
  mux.connect();
  ASSERT_TRUE(mux.mux());
  EXPECT_TRUE(mux.mux()->get_rpc());
  EXPECT_NE(mux.route(), "");

  const std::string record = last_record(config);
  ASSERT_NE(record, "");
  EXPECT_EQ(config->get(record + ".status"), "ok");
  EXPECT_EQ(json_of(config, record + ".tries"), "1");
  EXPECT_EQ(json_of(config, record + ".georeconnect"), "1");
  EXPECT_NE(json_of(config, record + ".start"), "missing");
  EXPECT_NE(json_of(config, record + ".ms"), "missing");
  EXPECT_EQ(config->get(record + ".connect"), loopback(grid.port()));
  EXPECT_EQ(config->get(record + ".hint"), "once");
  EXPECT_EQ(config->get(record + ".type"), "direct");
  EXPECT_EQ(json_of(config, record + ".http_proxy_password"), "missing");
  // The one-shot parameters are gone, the others stay.
  EXPECT_EQ(json_of(config, "connect_params.hint"), "missing");
  EXPECT_EQ(json_of(config, "connect_params.clear_storage"), "missing");
  EXPECT_EQ(json_of(config, "connect_params.query_address"), "missing");
  EXPECT_EQ(config->get("connect_params.http_proxy_password"), "s3cr3t");

  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].find("s3cr3t"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find(R"("http_proxy_password":"*")"), std::string::npos) << log.lines[0];
  mux.mux()->disconnect();
}

TEST_F(connect_mux_test, a_failed_connect_throws_and_closes_its_record_as_failed) {
  const vexa_testing::flag_switch records(k_records_flag, true);
  int port = 0;
  {
    // A port that nobody serves any more.
    const net_test::grid_process grid("{}");
    ASSERT_NE(grid.port(), 0) << grid.errors();
    port = grid.port();
  }
  config->set_map("connect_params", grid_parameters(port, ""));
  connect_mux mux = make();
  EXPECT_EQ(vexa_testing::thrown_text([&] { mux.connect(); }), "Could not find any working transport");
  const std::string record = last_record(config);
  ASSERT_NE(record, "");
  EXPECT_EQ(config->get(record + ".status"), "failed");
  EXPECT_NE(mux.route(), "");
}

// The relay key in the connect parameters reaches the multiplexer: a
// grid with other keys fails the handshake even on a first connection.
TEST_F(connect_mux_test, a_relay_with_another_key_than_the_embedded_one_is_refused) {
  const net_test::grid_process grid("{}");
  const net_test::grid_process other("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  ASSERT_NE(other.port(), 0) << other.errors();
  config->set_map("connect_params", grid_parameters(grid.port(), other.relay_key()));
  vexa_testing::log_catcher log;
  connect_mux mux = make();
  EXPECT_EQ(vexa_testing::thrown_text([&] { mux.connect(); }), "Could not find any working transport");
  // The refused transports' threads may still be logging their ends.
  bool refused = false;
  for (const std::string& line : log.snapshot())
    refused = refused || line.find("invalid server provided certs, using saved") != std::string::npos;
  EXPECT_TRUE(refused);
}

TEST_F(connect_mux_test, records_beyond_thirty_lose_the_three_oldest_in_reach) {
  const vexa_testing::flag_switch records(k_records_flag, true);
  // Connects that fail at once, before any network: no target.
  config->set_map("connect_params", {{"noreadopt", "1"}});
  long first = -1;
  for (int i = 0; i < 33; ++i) {
    connect_mux mux = make();
    EXPECT_NE(vexa_testing::thrown_text([&] { mux.connect(); }), "");
    if (first < 0) first = std::stol(last_record(config).substr(std::string("transport.t_").size()));
    // Up to record first + 29 nothing is erased.
    if (i == 29) {
      EXPECT_EQ(config->get_size("transport"), 30u);
    }
  }
  ASSERT_EQ(last_record(config), "transport.t_" + std::to_string(first + 32));
  // Closing first + 30, + 31 and + 32 erased first, first + 1 and first + 2.
  EXPECT_EQ(config->get_size("transport"), 30u);
  for (long gone : {first, first + 1, first + 2})
    EXPECT_EQ(json_of(config, "transport.t_" + std::to_string(gone)), "missing");
  EXPECT_EQ(config->get("transport.t_" + std::to_string(first + 3) + ".status"), "failed");
}

TEST_F(connect_mux_test, without_records_the_history_array_keeps_its_last_thirty) {
  const vexa_testing::flag_switch records(k_records_flag, false);
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  quorjson::element old_entries;
  for (int i = 0; i < 35; ++i) {
    quorjson::element entry;
    entry["old"].make_number() = i;
    old_entries.make_array().push_back(entry);
  }
  config->set_value("transport", old_entries);
  string_map parameters = grid_parameters(grid.port(), grid.relay_key());
  parameters["http_proxy_password"] = "s3cr3t";
  config->set_map("connect_params", parameters);

  connect_mux mux = make();
  mux.connect();
  mux.mux()->disconnect();
  quorjson::element history;
  ASSERT_TRUE(config->get_value("transport", history));
  ASSERT_TRUE(history.c_array());
  const auto& entries = *history.c_array();
  ASSERT_EQ(entries.size(), 30u);
  EXPECT_EQ(entries[0].c_get("old")->to_javascript(), "7");
  const quorjson::element& round = entries[28];
  EXPECT_EQ(round.c_get("try")->to_javascript(), "1");
  EXPECT_EQ(round.c_get("connect")->to_stdstring(), loopback(grid.port()));
  EXPECT_EQ(round.c_get("http_proxy_password"), nullptr);
  EXPECT_NE(round.c_get("time"), nullptr);
  const quorjson::element& done = entries[29];
  EXPECT_EQ(done.c_get("done")->to_javascript(), "1");
  EXPECT_EQ(done.c_get("type")->to_stdstring(), "direct");
}

TEST_F(connect_mux_test, a_service_redirect_moves_the_target_and_the_address_query_ends) {
  const net_test::grid_process grid(
      vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/redirect_service.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  string_map parameters = grid_parameters(grid.port(), grid.relay_key());
  parameters["query_address"] = "1";
  parameters["additional"] = "0:other/";
  config->set_map("connect_params", parameters);
  vexa_testing::log_catcher log({"CM Quor Lumvar: doing "});

  connect_mux mux = make();
  mux.connect();
  std::string remote;
  mux.mux()->ioctl("tcpip::tcp::get_remote_address::1", remote);
  EXPECT_NE(remote.find("127.0.0.2"), std::string::npos) << remote;
  mux.mux()->disconnect();

  EXPECT_EQ(config->get("connect_params.connect"), "127.0.0.2");
  EXPECT_EQ(config->get("connect_params.original"), "127.0.0.2");
  EXPECT_EQ(config->get("connect_params.httpt_port"), std::to_string(grid.port()));
  EXPECT_EQ(json_of(config, "connect_params.additional"), "missing");
  EXPECT_EQ(json_of(config, "connect_params.query_address"), "missing");
  EXPECT_EQ(log.lines, std::vector<std::string>{"CM Quor Lumvar: doing servicereconnect..."});
  // The announcement reached the session's sink as well.
  EXPECT_EQ(typed_service_sink->seen(), std::vector<std::string>{"127.0.0.2 " + std::to_string(grid.port()) + " 0"});
}

TEST_F(connect_mux_test, a_georeconnect_is_followed_once_to_the_address_it_names) {
  const vexa_testing::flag_switch georeconnect_ca(k_georeconnect_flag, true);
  const net_test::grid_process grid(
      vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/redirect_geo.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  // A wildcard target, which the relay may move; the hint reaches it
  // without a name lookup, for the first round only.
  string_map parameters = grid_parameters(grid.port(), grid.relay_key());
  parameters["connect"] = "*.relay.test:" + std::to_string(grid.port());
  parameters["original"] = parameters["connect"];
  parameters["hint"] = "127.0.0.1";
  config->set_map("connect_params", parameters);
  vexa_testing::log_catcher log({"CM Quor Lumvar: doing "});

  connect_mux mux = make(true);
  mux.connect();
  std::string remote;
  mux.mux()->ioctl("tcpip::tcp::get_remote_address::1", remote);
  EXPECT_NE(remote.find("127.0.0.2"), std::string::npos) << remote;
  mux.mux()->disconnect();
  EXPECT_FALSE(mux.allow_georeconnect());
  EXPECT_EQ(log.lines, std::vector<std::string>{"CM Quor Lumvar: doing georeconnect..."});
  // The kept target applies to the rounds, not to the stored parameters.
  EXPECT_EQ(config->get("connect_params.connect"), parameters["connect"]);
  // No address query was asked for: the sink heard nothing.
  EXPECT_TRUE(typed_service_sink->seen().empty());
}

}  // namespace
